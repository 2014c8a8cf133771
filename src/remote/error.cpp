/*
 * Turns an error into text in two ways: a table lookup by the variant's index, or a visit that
 * adds the details the held alternative carries. A new alternative needs both a table entry and a
 * visitor branch, and static assertions stop the build when either is missing.
 */
#include "remote/error.hpp"

#include <iterator>

#include <type_traits>

namespace tarnwick::remote {

std::string_view RemoteError::kind_name() const noexcept {
  // Same order as the alternatives of Kind: TimedOut is third there, so index 2 must find its name
  // here. The assertion below compares only the counts, not the order.
  static constexpr std::string_view kNames[] = {"Cancelled", "Closed",         "TimedOut",  "UnsupportedProtocol",
                                                "Encode",    "InvalidRequest", "Transport", "Server",
                                                "Status",    "Decode"};
  static_assert(std::size(kNames) == std::variant_size_v<Kind>);
  return kNames[kind.index()];
}

std::string RemoteError::describe() const {
  return std::visit(
      [](const auto& k) -> std::string {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, Cancelled>) {
          return "Cancelled";
        } else if constexpr (std::is_same_v<K, Closed>) {
          return "Closed";
        } else if constexpr (std::is_same_v<K, TimedOut>) {
          return "TimedOut";
        } else if constexpr (std::is_same_v<K, UnsupportedProtocol>) {
          return "UnsupportedProtocol: " + std::to_string(k.version);
        } else if constexpr (std::is_same_v<K, Encode>) {
          return "Encode: " + k.error;
        } else if constexpr (std::is_same_v<K, InvalidRequest>) {
          return "InvalidRequest: " + k.text;
        } else if constexpr (std::is_same_v<K, Transport>) {
          return "Transport: " + k.text;
        } else if constexpr (std::is_same_v<K, Server>) {
          // Status 503 with code "busy" and message "try later" gives "Server: 503 busy: try
          // later".
          return "Server: " + std::to_string(k.status) + " " + k.error.code + ": " + k.error.message;
        } else if constexpr (std::is_same_v<K, Status>) {
          return "Status: " + std::to_string(k.status);
        } else {
          static_assert(std::is_same_v<K, Decode>);
          return "Decode: " + k.error;
        }
      },
      kind);
}

}  // namespace tarnwick::remote

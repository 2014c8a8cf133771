#pragma once
// The error of every remote-client operation, and the result type built on it.
//
// Callers above the remote client only tell success from failure; the kinds exist so
// that tests (and a person debugging) can see which way a call ended.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "protocol/base.hpp"
#include "protocol/expected.hpp"

namespace tarnwick::remote {

struct RemoteError {
  struct Cancelled {};  // the caller's token fired
  struct Closed {};     // the transport's own token fired
  struct TimedOut {};   // the deadline passed
  struct UnsupportedProtocol {
    std::uint32_t version;  // the offending version
  };
  struct Encode {
    std::string error;
  };
  struct InvalidRequest {
    std::string text;
  };
  struct Transport {
    std::string text;
    // The connection reached a socket this user does not hold (peer.hpp): nothing was
    // sent. Its text is worth a log line of its own, and names no token and no path.
    bool foreign_peer = false;
  };
  struct Server {  // non-2xx with a valid error body
    protocol::WireError error;
    std::uint16_t status;
  };
  struct Status {  // non-2xx without a valid error body
    std::uint16_t status;
  };
  struct Decode {  // 2xx (or a frame) that is not the expected message
    std::string error;
  };

  using Kind = std::variant<Cancelled, Closed, TimedOut, UnsupportedProtocol, Encode, InvalidRequest, Transport, Server,
                            Status, Decode>;
  Kind kind;

  template <class K>
    requires std::is_constructible_v<Kind, K&&>
  RemoteError(K k) : kind(std::move(k)) {}  // NOLINT(google-explicit-constructor)

  template <class K>
  bool is() const noexcept {
    return std::holds_alternative<K>(kind);
  }
  template <class K>
  const K& as() const {
    return std::get<K>(kind);
  }

  // Why the other end was refused, when the call failed on a socket of another user
  // (Transport::foreign_peer); null otherwise. Fit for a log line.
  const std::string* foreign_peer() const noexcept {
    const auto* transport = std::get_if<Transport>(&kind);
    return transport != nullptr && transport->foreign_peer ? &transport->text : nullptr;
  }

  // "TimedOut", "Transport: connection refused", ...: for test messages only.
  std::string describe() const;
  // "TimedOut", "Transport", ...: the kind alone, which says nothing of the request.
  std::string_view kind_name() const noexcept;
};

template <class T>
using Result = Expected<T, RemoteError>;

// `return failure(RemoteError::TimedOut{});`
template <class K>
Unexpected<RemoteError> failure(K kind) {
  return Unexpected<RemoteError>{RemoteError{std::move(kind)}};
}

}  // namespace tarnwick::remote

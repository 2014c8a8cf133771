#pragma once
// Waiting for a badge to reach Finder, as a recording host records it.

#include <chrono>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "hosts/recording/host.hpp"

namespace tarnwick::finder {

// Whether `identifier` has been set on `path` (now, or within `timeout`).
inline bool wait_for_badge_call(recording::RecordingHost& host, std::string_view path, std::string_view identifier,
                                std::chrono::milliseconds timeout) {
  return host.wait_for_calls(
      [&](const std::vector<boost::json::object>& calls) {
        for (const auto& call : calls) {
          if (call.at("call") == "setBadgeIdentifier" && call.at("path").as_string() == path &&
              call.at("identifier").as_string() == identifier) {
            return true;
          }
        }
        return false;
      },
      timeout);
}

}  // namespace tarnwick::finder

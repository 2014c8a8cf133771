#pragma once
// A log message as os_log takes it. os_log wants a literal format, and the system
// shows every private argument as "<private>", an empty one too; so each message goes
// out in the format of its own shape, with exactly the private slots it fills.

#include <cstddef>
#include <string>
#include <vector>

#include "core/rules/host.hpp"

namespace tarnwick::finder {

// The message's text in the order shown[0], hidden[0], shown[1], ..., shown.back(),
// with shown.size() == hidden.size() + 1 (a shown slot may be empty). Private pieces
// next to each other share a slot; past kMaxHidden slots, the rest of the message's
// private pieces are joined to the last slot, still private.
struct LogShape {
  static constexpr std::size_t kMaxHidden = 3;
  std::vector<std::string> shown;
  std::vector<std::string> hidden;
};

LogShape log_shape(const LogMessage& message);

// The message as the system shows it where private data is not enabled: "<private>"
// for each private slot, e.g. "event stream opened for <private>".
std::string redacted(const LogShape& shape);

}  // namespace tarnwick::finder

#pragma once
// The error record shared by the service's error replies and the event stream's
// "snapshot-required" frames. Internal to the protocol library.

#include <string>

#include <boost/json/value.hpp>

#include "protocol/base.hpp"
#include "protocol/detail/record.hpp"
#include "protocol/expected.hpp"

namespace tarnwick::protocol::detail {

// Keys a record does not name: fail in the service's replies, skipped in frames.
enum class Unknown { Reject, Skip };

// A WireError; its recovery skips unknown keys either way.
Expected<WireError, std::string> decode_wire_error(boost::json::value& value, const Where& where, Unknown unknown);

}  // namespace tarnwick::protocol::detail

#pragma once
// The JSON reader fed in pieces, as a stream would deliver the text: strings, keys
// and numbers then reach the reader in parts. Internal to the protocol library; the
// result is the one read_json gives for the pieces joined.

#include <span>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "protocol/expected.hpp"
#include "protocol/json_reader.hpp"

namespace tarnwick::protocol::detail {

Expected<boost::json::value, std::string> read_json_pieces(std::span<const std::string_view> pieces,
                                                           Duplicates duplicates);

}  // namespace tarnwick::protocol::detail

// The hand-off file reader and its base URL rule, on arbitrary text: whatever the
// application (or anybody able to write that file) leaves there.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/rules/handoff.hpp"
#include "protocol/json_reader.hpp"

namespace {

using namespace tarnwick;

void check(bool condition) {
  if (!condition) std::abort();
}

void check_port(std::string_view base_url) {
  const auto port = finder::handoff_port(base_url);
  if (!port) return;
  // Only loopback on a port written as digits, and the same port when written plainly.
  check(base_url.starts_with("http://127.0.0.1:"));
  check(finder::handoff_port("http://127.0.0.1:" + std::to_string(*port)) == port);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_port(text);
  const auto handoff = finder::Handoff::read(text);
  if (!handoff) {
    check(!handoff.error().empty());
    return 0;
  }
  // Accepted only as one object without repeated keys, holding the three fields as read.
  const auto value = protocol::read_json(text, protocol::Duplicates::Reject);
  check(value.has_value() && value->is_object());
  const auto& object = value->get_object();
  check(object.at("baseUrl").as_string() == handoff->base_url);
  check(object.at("token").as_string() == handoff->token);
  check_port(handoff->base_url);
  return 0;
}

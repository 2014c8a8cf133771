// Event stream frames decoded from arbitrary text, read as the stream client reads
// them (repeated keys keep the last value), and "changes" frames read straight from
// the text, which must agree.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "protocol/frames.hpp"
#include "protocol/json_reader.hpp"

namespace {

using namespace tarnwick::protocol;

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view const text(reinterpret_cast<const char*>(data), size);
  // The direct reader of "changes" frames takes nothing the general reading below does
  // not read, and reads it alike.
  const auto direct = read_changes_frame(text);
  auto value = read_json(text, Duplicates::KeepLast);
  check(!direct || value);
  if (!value) return 0;
  const boost::json::object* object = value->if_object();
  const boost::json::value* type = object != nullptr ? object->if_contains("type") : nullptr;
  std::string name;
  if (type != nullptr && type->is_string()) name.assign(type->get_string().data(), type->get_string().size());
  bool const known = type != nullptr && type->is_string() && is_known_frame_type(name);

  auto frame = decode_frame(std::move(*value));
  check(!direct || (frame && std::holds_alternative<Changes>(*frame) && std::get<Changes>(*frame) == *direct));
  if (!frame) return 0;
  // Only the three known types decode, each to its own variant.
  check(known);
  check(frame->index() == (name == "event" ? 0u : name == "changes" ? 1u : 2u));
  (void)protocol_version(*frame);
  (void)generation(*frame);
  (void)cursor(*frame);
  auto const vault = vault_instance_id(*frame);
  if (std::holds_alternative<Event>(*frame)) check(!vault.has_value());
  if (std::holds_alternative<Changes>(*frame)) check(vault.has_value());
  return 0;
}

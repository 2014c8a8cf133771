// The three file-manager results decoded from arbitrary text, read as a reply's
// result is (repeated keys keep the last value).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "protocol/execution.hpp"
#include "protocol/json_reader.hpp"

namespace {

using namespace tarnwick::protocol;

void check(bool condition) {
  if (!condition) std::abort();
}

// The length of the array under `key`, or -1.
long array_size(const boost::json::value& value, std::string_view key) {
  const boost::json::object* object = value.if_object();
  if (object == nullptr) return -1;
  const boost::json::value* member = object->if_contains(boost::json::string_view(key.data(), key.size()));
  return member != nullptr && member->is_array() ? static_cast<long>(member->get_array().size()) : -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view const text(reinterpret_cast<const char*>(data), size);
  auto value = read_json(text, Duplicates::KeepLast);
  if (!value) return 0;

  // Every element is decoded; none is dropped or added.
  long const vaults = array_size(*value, "vaults");
  if (auto roots = decode_roots_result(boost::json::value(*value))) {
    check(static_cast<long>(roots->vaults.size()) == vaults);
  }
  long const entries = array_size(*value, "entries");
  if (auto badges = decode_badges_result(boost::json::value(*value))) {
    check(static_cast<long>(badges->entries.size()) == entries);
  }
  if (auto folder = decode_folder_result(std::move(*value))) {
    (void)folder->vault;
  }
  return 0;
}

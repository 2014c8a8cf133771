// The containment test between vault roots and Finder paths, on arbitrary bytes:
// the input is a root and a path separated by the first NUL.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/rules/within.hpp"

namespace {

using tarnwick::finder::is_utf8;
using tarnwick::finder::within;

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto cut = input.find('\0');
  const std::string_view root = input.substr(0, cut);
  const std::string_view path = cut == std::string_view::npos ? std::string_view{} : input.substr(cut + 1);

  (void)within(root, path);
  (void)within(path, root);
  check(within(root, root));
  check(within(path, path));
  // Whatever follows a root and a separator lies below it, when both texts are
  // text (invalid UTF-8 is compared unnormalised, so the root's own form matters).
  if (is_utf8(root) && is_utf8(path)) {
    check(within(root, std::string(root) + "/" + std::string(path)));
  }
  return 0;
}

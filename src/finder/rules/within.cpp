#include "finder/rules/within.hpp"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>

#include <utf8proc.h>

namespace tarnwick::finder {
namespace {

std::string_view strip_trailing_slashes(std::string_view text) {
  while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
  return text;
}

}  // namespace

// Finder hands out decomposed names (NFD) while the service reports what the
// application stored, usually precomposed: both sides meet in NFC.
std::string to_nfc(std::string_view text) {
  // ASCII is its own NFC, and nearly every path is ASCII: skip the library.
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return std::string(text);
  }
  utf8proc_uint8_t* out = nullptr;
  const utf8proc_ssize_t n =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()), static_cast<utf8proc_ssize_t>(text.size()),
                   &out, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  if (n < 0) return std::string(text);  // not UTF-8: compare the bytes as they are
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(out, &std::free);
  return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

bool is_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  auto left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    if (*p < 0x80) {  // nearly every path is ASCII
      ++p;
      --left;
      continue;
    }
    utf8proc_int32_t code_point = 0;
    const utf8proc_ssize_t used = utf8proc_iterate(p, left, &code_point);
    if (used <= 0) return false;
    p += used;
    left -= used;
  }
  return true;
}

bool within(std::string_view root, std::string_view path) {
  const std::string root_nfc = to_nfc(root);
  const std::string path_nfc = to_nfc(path);
  const std::string_view r = strip_trailing_slashes(root_nfc);
  const std::string_view p = strip_trailing_slashes(path_nfc);
  if (p == r) return true;
  // A root of "/" tests the prefix "//": it contains only itself.
  return p.size() > r.size() && p.starts_with(r) && p[r.size()] == '/';
}

}  // namespace tarnwick::finder

#include "core/rules/within.hpp"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <utf8proc.h>

namespace tarnwick::finder {
std::string_view strip_trailing_slashes(std::string_view text) {
  while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
  return text;
}

// Finder hands out decomposed names (NFD) while the service reports what the
// application stored, usually precomposed: both sides meet in NFC.
std::string to_nfc(std::string_view text) {
  // ASCII is its own NFC, and nearly every path is ASCII: skip the library.
  if (is_ascii(text)) return std::string(text);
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

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool is_nfc(std::string_view text) { return is_ascii(text) || to_nfc(text) == text; }

RootForm::RootForm(std::string_view root) : form_(to_nfc(root)) { form_.resize(strip_trailing_slashes(form_).size()); }

bool RootForm::holds_nfc(std::string_view path) const {
  const std::string_view r = form_;
  const std::string_view p = strip_trailing_slashes(path);
  if (p == r) return true;
  // A root of "/" tests the prefix "//": it contains only itself.
  return p.size() > r.size() && p.starts_with(r) && p[r.size()] == '/';
}

bool RootForm::holds(std::string_view path) const { return is_ascii(path) ? holds_nfc(path) : holds_nfc(to_nfc(path)); }

bool RootForm::is(std::string_view folder) const {
  const std::string_view f = folder;
  return is_ascii(f) ? strip_trailing_slashes(f) == form_ : strip_trailing_slashes(to_nfc(f)) == form_;
}

std::optional<std::string> checked_root(std::string_view root) {
  if (!root.starts_with('/')) return std::nullopt;
  // Nearly every root has nothing to work out: its bytes stay as reported, so that it
  // names the same vault as the application's own text does.
  bool plain = true;
  for (std::size_t at = root.find('/'); at != std::string_view::npos && plain; at = root.find('/', at + 1)) {
    const std::string_view rest = root.substr(at + 1);
    const std::string_view part = rest.substr(0, rest.find('/'));
    plain = part != "." && part != ".." && (!part.empty() || rest.empty());
  }
  if (plain) return std::string(root);
  std::vector<std::string_view> parts;
  std::size_t start = 1;
  while (start <= root.size()) {
    std::size_t end = root.find('/', start);
    if (end == std::string_view::npos) end = root.size();
    const std::string_view part = root.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out;
  for (const auto part : parts) {
    out += '/';
    out += part;
  }
  return out.empty() ? std::string("/") : out;
}

bool within(std::string_view root, std::string_view path) { return RootForm(root).holds(path); }

}  // namespace tarnwick::finder

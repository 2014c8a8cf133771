#pragma once
// The one path containment test between Finder paths and vault roots.

#include <string>
#include <string_view>

namespace tarnwick::finder {

// Whether `path` is `root` or lies below it. Both are brought to NFC and stripped of
// trailing "/" (a lone "/" stays); then they are equal, or the path starts with the
// root followed by "/". Byte-wise and case-sensitive; no file-system access, no
// resolution of links, "." or "..". Invalid UTF-8 is compared as it stands.
bool within(std::string_view root, std::string_view path);

// `text` in Unicode normalisation form NFC; text that is not UTF-8 comes back as it is.
std::string to_nfc(std::string_view text);

// Whether `text` is well-formed UTF-8 (no stray, cut or overlong sequences, no
// surrogates). A path that is not cannot go into a query: JSON text is UTF-8 only.
bool is_utf8(std::string_view text);

}  // namespace tarnwick::finder

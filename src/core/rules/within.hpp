#pragma once
// The one path containment test between Finder paths and vault roots.

#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::finder {

// Whether `path` is `root` or lies below it. Both are brought to NFC and stripped of
// trailing "/" (a lone "/" stays); then they are equal, or the path starts with the
// root followed by "/". Byte-wise and case-sensitive; no file-system access, no
// resolution of links, "." or "..". Invalid UTF-8 is compared as it stands.
bool within(std::string_view root, std::string_view path);

// `text` without trailing "/" characters; a lone "/" stays.
std::string_view strip_trailing_slashes(std::string_view text);

// A root as reported, made fit for containment: nullopt when it is empty or relative
// (it would hold every path, or paths relative to whatever the file manager's working
// directory is); otherwise the same text, with "." and ".." components and repeated
// "/" worked out as text when it has any ("/a/./b/../c" is "/a/c"; ".." stops at "/").
// No file-system access.
std::optional<std::string> checked_root(std::string_view root);

// A root brought once into the form `within` compares it in, for testing many paths
// against it: holds(path) is within(root, path).
class RootForm {
 public:
  explicit RootForm(std::string_view root);
  bool holds(std::string_view path) const;
  // holds() for a path known to be in NFC already.
  bool holds_nfc(std::string_view path) const;
  // Whether `folder` is the same folder: within() both ways.
  bool is(std::string_view folder) const;
  // The root in the form paths are compared with.
  std::string_view text() const { return form_; }

 private:
  std::string form_;  // NFC, without trailing "/" (a lone "/" stays)
};

// `text` in Unicode normalisation form NFC; text that is not UTF-8 comes back as it is.
std::string to_nfc(std::string_view text);

// Whether `text` is its own NFC form (cheap for ASCII, which is).
bool is_nfc(std::string_view text);
// Whether every byte of `text` is ASCII.
bool is_ascii(std::string_view text);

// Whether `text` is well-formed UTF-8 (no stray, cut or overlong sequences, no
// surrogates). A path that is not cannot go into a query: JSON text is UTF-8 only.
bool is_utf8(std::string_view text);

}  // namespace tarnwick::finder

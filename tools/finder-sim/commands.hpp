#pragma once
// The commands finder-sim reads, one JSON object per line, each what Finder (or the
// user in Finder) would do:
//   {"op":"init"}                                   Finder creates a principal class object
//   {"op":"dealloc"}                                Finder releases it
//   {"op":"badge","path":P}                         requestBadgeIdentifierForURL:
//   {"op":"end-observing","path":P}                 endObservingDirectoryAtURL:
//   {"op":"select","items":[{"path":P,"directory":B}]}   Finder's selection (null: nil)
//   {"op":"menu","kind":"items"}                    menuForMenuKind: (items, container, sidebar, toolbar)
//   {"op":"action","selector":"openWithTarnWick:"}  the user chose a menu item
//   {"op":"sleep","ms":N}                           wait before reading the next line
//   {"op":"quit"}                                   stop, as at the end of input
// Every command but sleep and quit may name its object with "instance":N (default:
// the newest). A "path" of null is a URL without a path; "directory" (optional)
// says whether the URL has a directory path, which otherwise is what the file system
// says, or true when the path ends with "/".

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/rules/host.hpp"
#include "protocol/expected.hpp"

namespace tarnwick::findersim {

struct Init {};
struct Dealloc {};
struct Badge {
  finder::FileItem url;
};
struct EndObserving {
  finder::FileItem url;
};
struct Select {
  std::optional<std::vector<finder::FileItem>> items;
};
struct ShowMenu {
  finder::MenuKind kind;
};
struct Action {
  std::string selector;
};
struct Sleep {
  std::chrono::milliseconds duration;
};
struct Quit {};

struct Command {
  std::variant<Init, Dealloc, Badge, EndObserving, Select, ShowMenu, Action, Sleep, Quit> op;
  std::optional<std::uint64_t> instance;
};

inline constexpr std::chrono::milliseconds kMaxSleep{600'000};

// Reads one command line. The error says what is wrong with it.
Expected<Command, std::string> parse_command(std::string_view line);

// A file URL for `path` as Finder makes it: the path without trailing slashes ("/"
// stays), a directory path when `directory` says so (else when the path ended with
// "/" or names a directory on disk), and the extension of the last component (none
// for a name that only starts with a dot).
finder::FileItem file_item(std::string_view path, std::optional<bool> directory);

// The texts of the menu kinds in commands: "items", "container", "sidebar", "toolbar".
std::optional<finder::MenuKind> menu_kind(std::string_view text);

}  // namespace tarnwick::findersim

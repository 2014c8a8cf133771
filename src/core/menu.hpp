#pragma once
// The context menu and its two open actions.
//
// One item, "Open with TarnWick", when every selected item is a Markdown file, or
// when exactly one folder is selected and it is a vault: a known root, or one the
// worker confirms within kFolderAnswerWait. Choosing it hands the main application a
// tarnwick:// URL per item. All of this runs on the thread Finder calls on.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/rules/host.hpp"
#include "core/rules/open_url.hpp"
#include "core/request.hpp"
#include "core/roots.hpp"

namespace tarnwick::finder {

inline constexpr std::string_view kOpenMarkdownSelector = "openWithTarnWick:";
inline constexpr std::string_view kOpenFolderSelector = "openFolder:";
inline constexpr std::string_view kOpenFileAction = "open-file";
inline constexpr std::string_view kOpenFolderAction = "open-folder";

// How long the menu waits for the worker's answer to "is this folder a vault?".
// Finder's menu is held up meanwhile, so an answer that needs a new session first is
// given up on.
inline constexpr std::chrono::milliseconds kFolderAnswerWait{300};

// A selected item that is not a directory and whose extension, lower-cased, is "md"
// or "markdown".
bool is_markdown(const FileItem& item);

// The menu for `kind`, or nullopt when it gets none. Reads Finder's selection and a
// copy of `roots`; may ask the worker through `sender` and wait for its answer.
std::optional<Menu> menu(Host& host, const RootsList& roots, const RequestSender& sender, MenuKind kind);

// Appends the "Open with TarnWick" item with `selector` as its action.
void add_item(Host& host, Menu& menu, std::string_view selector);

// openWithTarnWick: every selected item with a path, in selection order.
void open_markdown(Host& host);
// openFolder: the first selected item.
void open_folder(Host& host);

// Hands the main application the open URL for `action` and `path`.
void open_link(Host& host, std::string_view action, std::string_view path);

}  // namespace tarnwick::finder

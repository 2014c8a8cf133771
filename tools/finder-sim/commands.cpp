/*
 * Turns one line of JSON into a typed Command, or into a message about the first thing wrong with
 * it, without carrying anything out. parse_command checks the fields common to all commands, then
 * those of the given op; members it does not know are ignored. Paths go through url_of, which
 * checks the JSON types, and on to file_item, which fills in what the caller left open. That last
 * step may ask the file system, so the same line can give different results on different disks.
 */
#include "commands.hpp"

#include <sys/stat.h>

#include <boost/json/value.hpp>

#include "protocol/json_reader.hpp"

namespace tarnwick::findersim {
namespace {

namespace json = boost::json;
using Error = Unexpected<std::string>;

// `what` is the subject of the message, as in: badge needs "path". Leaving the path out is an
// error, while an explicit null is accepted and yields an item without one.
Expected<finder::FileItem, std::string> url_of(const json::object& object, std::string_view what) {
  const json::value* path = object.if_contains("path");
  if (path == nullptr) return Error{std::string(what) + " needs \"path\""};
  std::optional<bool> directory;
  // A null "directory" counts as not given, which leaves the choice to file_item.
  if (const json::value* d = object.if_contains("directory"); d != nullptr && !d->is_null()) {
    if (!d->is_bool()) return Error{"\"directory\" must be true or false"};
    directory = d->get_bool();
  }
  // With no path there is nothing to look up, so the directory flag is false unless given, and
  // there is no extension.
  if (path->is_null()) return finder::FileItem{std::nullopt, directory.value_or(false), std::nullopt};
  if (!path->is_string() || path->get_string().empty()) return Error{"\"path\" must be a non-empty string or null"};
  return file_item(path->get_string(), directory);
}

}  // namespace

std::optional<finder::MenuKind> menu_kind(std::string_view text) {
  if (text == "items") return finder::MenuKind::ContextualMenuForItems;
  if (text == "container") return finder::MenuKind::ContextualMenuForContainer;
  if (text == "sidebar") return finder::MenuKind::ContextualMenuForSidebar;
  if (text == "toolbar") return finder::MenuKind::ToolbarItemMenu;
  return std::nullopt;
}

// The directory flag comes from the first source that has an answer: the argument, then a trailing
// slash, then the disk. So "/a/b/" with `directory` false is not a directory.
finder::FileItem file_item(std::string_view path, std::optional<bool> directory) {
  std::string text(path);
  // Noted before the slashes are removed. A lone "/" does not count, since it is kept as it is,
  // and goes to stat() instead.
  const bool trailing_slash = text.size() > 1 && text.ends_with('/');
  while (text.size() > 1 && text.ends_with('/')) text.pop_back();

  finder::FileItem item;
  if (directory) {
    item.has_directory_path = *directory;
  } else if (trailing_slash) {
    item.has_directory_path = true;
  } else {
    struct stat info {};
    // A path that does not exist or cannot be examined counts as no directory. stat() follows
    // symbolic links, so a link to a folder counts as one.
    item.has_directory_path = ::stat(text.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
  }
  // Without a slash rfind gives npos, and adding 1 wraps to 0, so the whole text is the name.
  const std::string_view name = std::string_view(text).substr(text.rfind('/') + 1);
  // The dot must have something on both sides: "a.tar.gz" gives "gz", while ".profile" (dot at 0)
  // and "a." (nothing after it) give no extension. Directories are treated alike.
  if (const auto dot = name.rfind('.'); dot != std::string_view::npos && dot > 0 && dot + 1 < name.size()) {
    item.extension = std::string(name.substr(dot + 1));
  }
  // Moved last, because `name` is a view into `text`.
  item.path = std::move(text);
  return item;
}

Expected<Command, std::string> parse_command(std::string_view line) {
  auto value = protocol::read_json(line, protocol::Duplicates::Reject);
  if (!value) return Error{"not JSON: " + value.error()};
  if (!value->is_object()) return Error{"a command is a JSON object"};
  const json::object& object = value->as_object();
  const json::value* op_value = object.if_contains("op");
  if (op_value == nullptr || !op_value->is_string()) return Error{"a command needs \"op\", a string"};
  // A view into `value`, which therefore has to stay alive and unchanged until the end of the
  // function.
  const std::string_view op = op_value->get_string();

  // Quit only fills the variant for now; each branch below sets the real operation or returns an
  // error.
  Command command{Quit{}, std::nullopt};
  if (const json::value* instance = object.if_contains("instance"); instance != nullptr && !instance->is_null()) {
    // The type is tested before the number is read. 0, negative numbers and anything not held as a
    // signed 64-bit integer, such as 1.5, are refused.
    if (instance->is_int64() && instance->get_int64() > 0) {
      command.instance = static_cast<std::uint64_t>(instance->get_int64());
    } else {
      return Error{"\"instance\" must be a positive integer"};
    }
  }

  if (op == "init") {
    command.op = Init{};
  } else if (op == "dealloc") {
    command.op = Dealloc{};
  } else if (op == "badge" || op == "end-observing") {
    // Both ops take the same fields, so they are read once and only the resulting type differs.
    auto url = url_of(object, op);
    if (!url) return Error{url.error()};
    if (op == "badge") {
      command.op = Badge{std::move(*url)};
    } else {
      command.op = EndObserving{std::move(*url)};
    }
  } else if (op == "select") {
    // Three cases are kept apart: no "items" is an error, null leaves select.items empty as an
    // optional, and [] gives a list with nothing in it.
    const json::value* items = object.if_contains("items");
    if (items == nullptr) return Error{"select needs \"items\", an array or null"};
    Select select;
    if (!items->is_null()) {
      if (!items->is_array()) return Error{"\"items\" must be an array or null"};
      // Done before the loop, so that an empty array still yields a list.
      select.items.emplace();
      for (const json::value& item : items->get_array()) {
        if (!item.is_object()) return Error{"each selected item is an object {\"path\":...}"};
        auto url = url_of(item.get_object(), "a selected item");
        // One bad item rejects the whole command, so a selection is not set in part.
        if (!url) return Error{url.error()};
        select.items->push_back(std::move(*url));
      }
    }
    command.op = std::move(select);
  } else if (op == "menu") {
    const json::value* kind = object.if_contains("kind");
    std::optional<finder::MenuKind> parsed = finder::MenuKind::ContextualMenuForItems;
    // The default applies only when "kind" is absent; a null, a number or an unknown word clears
    // `parsed` and is refused.
    if (kind != nullptr) parsed = kind->is_string() ? menu_kind(kind->get_string()) : std::nullopt;
    if (!parsed) return Error{"\"kind\" is one of \"items\", \"container\", \"sidebar\", \"toolbar\""};
    command.op = ShowMenu{*parsed};
  } else if (op == "action") {
    const json::value* selector = object.if_contains("selector");
    if (selector == nullptr || !selector->is_string())
      return Error{"action needs \"selector\", e.g. \"openWithTarnWick:\""};
    // Only the type is checked here; whether the selector names an action is decided when the
    // command is executed.
    command.op = Action{std::string(selector->get_string())};
  } else if (op == "sleep") {
    const json::value* ms = object.if_contains("ms");
    // Both ends are allowed: 0 and kMaxSleep itself pass. The bound keeps one line from holding up
    // the run for longer than that.
    if (ms == nullptr || !ms->is_int64() || ms->get_int64() < 0 || ms->get_int64() > kMaxSleep.count()) {
      return Error{"sleep needs \"ms\", a whole number from 0 to " + std::to_string(kMaxSleep.count())};
    }
    command.op = Sleep{std::chrono::milliseconds(ms->get_int64())};
  } else if (op == "quit") {
    command.op = Quit{};
  } else {
    return Error{"unknown op \"" + std::string(op) + "\""};
  }
  return command;
}

}  // namespace tarnwick::findersim

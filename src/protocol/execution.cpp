#include "protocol/execution.hpp"

#include <string_view>
#include <utility>

#include "protocol/detail/record.hpp"

namespace tarnwick::protocol {

namespace json = boost::json;
using detail::Record;
using detail::Where;

namespace {

Expected<FileManagerRoot, std::string> decode_root(json::value& value, const Where& where) {
  Record r(value, where);
  FileManagerRoot root;
  r.string("vaultInstanceId", root.vault_instance_id);
  r.string("root", root.root);
  if (!r.ok()) return Unexpected{r.take_error()};
  return root;
}

Expected<FileManagerBadgeEntry, std::string> decode_entry(json::value& value, const Where& where) {
  Record r(value, where);
  FileManagerBadgeEntry entry;
  r.string("path", entry.path);
  if (json::value* badge = r.optional("badge"); badge != nullptr && !badge->is_null()) {
    const json::string* text = badge->if_string();
    if (text != nullptr && *text == "conflict") {
      entry.badge = FileManagerBadge::Conflict;
    } else if (text != nullptr && *text == "unsaved") {
      entry.badge = FileManagerBadge::Unsaved;
    } else {
      r.wrong_type("badge", "\"conflict\", \"unsaved\" or null", *badge);
    }
  }
  if (!r.ok()) return Unexpected{r.take_error()};
  return entry;
}

}  // namespace

Expected<FileManagerRootsResult, std::string> decode_roots_result(json::value&& value) {
  return detail::without_exceptions([&]() -> Expected<FileManagerRootsResult, std::string> {
    json::value owned = std::move(value);
    Where const root;
    Record r(owned, root);
    FileManagerRootsResult result;
    r.records("vaults", result.vaults, decode_root);
    if (!r.ok()) return Unexpected{r.take_error()};
    return result;
  });
}

Expected<FileManagerBadgesResult, std::string> decode_badges_result(json::value&& value) {
  return detail::without_exceptions([&]() -> Expected<FileManagerBadgesResult, std::string> {
    json::value owned = std::move(value);
    Where const root;
    Record r(owned, root);
    FileManagerBadgesResult result;
    r.records("entries", result.entries, decode_entry);
    if (!r.ok()) return Unexpected{r.take_error()};
    return result;
  });
}

Expected<FileManagerFolderResult, std::string> decode_folder_result(json::value&& value) {
  return detail::without_exceptions([&]() -> Expected<FileManagerFolderResult, std::string> {
    json::value owned = std::move(value);
    Where const root;
    Record r(owned, root);
    FileManagerFolderResult result;
    r.boolean("vault", result.vault);
    if (!r.ok()) return Unexpected{r.take_error()};
    return result;
  });
}

}  // namespace tarnwick::protocol

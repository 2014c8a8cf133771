/*
 * Builds the JSON queries for roots, badges and folder, and turns the reply to each into a typed
 * result or an error string. The decoders share one path: take the reply over, wrap it in a
 * Record, read the named fields through it and ask ok() once at the end. For lists, the Record
 * hands the elements to decode_root or decode_entry. No state is kept between calls.
 */
#include "protocol/execution.hpp"

#include <optional>
#include <string_view>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/object.hpp>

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

// The badge a string names, if any.
std::optional<FileManagerBadge> badge_named(const json::string* text) {
  // A null pointer stands for a value that is not a string, so callers can pass if_string()
  // unchecked. The match is exact: "Conflict" names no badge.
  if (text != nullptr && *text == "conflict") return FileManagerBadge::Conflict;
  if (text != nullptr && *text == "unsaved") return FileManagerBadge::Unsaved;
  return std::nullopt;
}

// A well-formed entry, read without the record machinery: a reply carries hundreds of
// them. Nothing for any other value, which the record reader then fails with its message.
std::optional<FileManagerBadgeEntry> plain_entry(const json::value& value) {
  const json::object* object = value.if_object();
  if (object == nullptr) return std::nullopt;
  // One pass over the members (the reader has left one of each key) rather than a
  // lookup per key.
  const json::value* path = nullptr;
  const json::value* badge = nullptr;
  for (const auto& member : *object) {
    if (member.key() == "path") {
      path = &member.value();
    } else if (member.key() == "badge") {
      badge = &member.value();
    }
  }
  if (path == nullptr || !path->is_string()) return std::nullopt;
  FileManagerBadgeEntry entry;
  // An absent badge and a null one both leave entry.badge empty, so {"path":"a"} and
  // {"path":"a","badge":null} give the same entry.
  if (badge != nullptr && !badge->is_null()) {
    entry.badge = badge_named(badge->if_string());
    // An unknown name must not pass as "no badge": "stale" gives nothing here, and decode_entry
    // then reports it as a wrong type.
    if (!entry.badge) return std::nullopt;
  }
  entry.path.assign(path->get_string().data(), path->get_string().size());
  return entry;
}

Expected<FileManagerBadgeEntry, std::string> decode_entry(json::value& value, const Where& where) {
  // The value is only read by const reference here, so after a refusal the Record still finds it
  // whole. Both ways must accept the same entries; a change to one belongs in the other.
  if (auto entry = plain_entry(value)) return std::move(*entry);
  Record r(value, where);
  FileManagerBadgeEntry entry;
  r.string("path", entry.path);
  if (json::value* badge = r.optional("badge"); badge != nullptr && !badge->is_null()) {
    entry.badge = badge_named(badge->if_string());
    if (!entry.badge) r.wrong_type("badge", "\"conflict\", \"unsaved\" or null", *badge);
  }
  if (!r.ok()) return Unexpected{r.take_error()};
  return entry;
}

}  // namespace

json::value roots_query() { return json::object{{"type", "fileManager.roots"}}; }

json::value badges_query(std::span<const std::string_view> paths) {
  // One arena for the whole query: it is written once and let go, and its hundreds of
  // paths would otherwise be as many allocations and frees.
  std::size_t bytes = 256;
  // Paths of 10 and 20 bytes give 256 + 30 + 2 * (sizeof(json::value) + 8). This is only the
  // arena's first block, which grows if the estimate falls short.
  for (const auto& path : paths) bytes += path.size() + sizeof(json::value) + 8;
  const json::storage_ptr storage = json::make_shared_resource<json::monotonic_resource>(bytes);
  // The list and the query use the same storage, so moving one into the other copies nothing. The
  // returned value shares ownership of the arena and keeps it alive.
  json::array list(storage);
  list.reserve(paths.size());
  for (const auto& path : paths) list.emplace_back(path);
  json::object query(storage);
  query.reserve(2);
  query.emplace("type", "fileManager.badges");
  query.emplace("paths", std::move(list));
  return query;
}

json::value folder_query(std::string_view path) { return json::object{{"type", "fileManager.folder"}, {"path", path}}; }

Expected<FileManagerRootsResult, std::string> decode_roots_result(json::value&& value) {
  // The return type is spelled out because the body returns both an Unexpected and a result, which
  // deduction would reject.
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
    // Without this check a failed read would look like a genuine false, the field's default.
    if (!r.ok()) return Unexpected{r.take_error()};
    return result;
  });
}

}  // namespace tarnwick::protocol

#pragma once
// The three file-manager queries, roots, badges and folder: building each query, and
// decoding its result.
//
// Decoding: the value is an object; keys it does not name are skipped; a required
// key must be present with its JSON type (null is the wrong type everywhere except
// "badge"); arrays decode element by element and one bad element fails the whole
// result. Only the object form of a record and the string form of a badge are
// accepted.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "protocol/expected.hpp"

namespace tarnwick::protocol {

// One open vault: its instance identifier and the absolute path of its root folder.
// Two roots are the same root when both fields are equal byte for byte.
struct FileManagerRoot {
  std::string vault_instance_id;
  std::string root;

  friend bool operator==(const FileManagerRoot&, const FileManagerRoot&) = default;
};

enum class FileManagerBadge { Conflict, Unsaved };

struct FileManagerBadgeEntry {
  std::string path;
  std::optional<FileManagerBadge> badge;
};

struct FileManagerRootsResult {
  std::vector<FileManagerRoot> vaults;
};

struct FileManagerBadgesResult {
  std::vector<FileManagerBadgeEntry> entries;
};

struct FileManagerFolderResult {
  bool vault = false;
};

// {"type":"fileManager.roots"}
boost::json::value roots_query();
// {"type":"fileManager.badges","paths":[...]}, the paths in the order given.
boost::json::value badges_query(std::span<const std::string_view> paths);
// {"type":"fileManager.folder","path":...}
boost::json::value folder_query(std::string_view path);

Expected<FileManagerRootsResult, std::string> decode_roots_result(boost::json::value&& value);
Expected<FileManagerBadgesResult, std::string> decode_badges_result(boost::json::value&& value);
Expected<FileManagerFolderResult, std::string> decode_folder_result(boost::json::value&& value);

}  // namespace tarnwick::protocol

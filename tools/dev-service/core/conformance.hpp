#pragma once
// Checks that what a client sends is exactly what the extension speaks.
//
// Every check returns the parsed request or a Violation that names what was wrong.
// The checks look at the bytes as they came off the wire: the raw request head (the
// HTTP parser would hide the case and order of header names) and the raw body (which
// must be the canonical JSON text of itself).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "protocol/expected.hpp"

namespace tarnwick::devservice {

struct Violation {
  std::string code;     // kebab-case, for the error body's "code": "header-fields", "non-canonical-body", ...
  std::string message;  // what exactly was wrong
  friend bool operator==(const Violation&, const Violation&) = default;
};

template <class T>
using Checked = Expected<T, Violation>;

// The most paths one badges query may carry: the extension batches in this size.
inline constexpr std::size_t kMaxBadgePaths = 200;

// The raw head (request line through the blank line) of a POST to `path`: the request
// line "POST <path> HTTP/1.1", then exactly the fields host, authorization, connection,
// content-length and content-type, in this order, each once, names in lower case,
// with the values "127.0.0.1", "Bearer <token>", "close", the decimal `body_size` and
// "application/json".
Checked<void> check_post_head(std::string_view raw_head, std::string_view path, std::size_t body_size);

// The body is one JSON value (duplicate keys refused) whose canonical text is the body
// itself. Returns the value.
Checked<boost::json::value> check_canonical_body(std::string_view body);

enum class Role { Desktop, DesktopMain, Cli, Renderer };

struct Handshake {
  std::uint32_t protocol_version = 0;
  std::string client_id;
  Role role = Role::Desktop;
  std::optional<std::string> client_version;
};

// A handshake body: exactly protocolVersion, clientId, role[, clientVersion], in this
// order, with their types. The version is any unsigned 32-bit number here; whether it
// is 1 is the caller's check.
Checked<Handshake> check_handshake(const boost::json::value& body);

struct RootsQuery {};
struct BadgesQuery {
  std::vector<std::string> paths;
};
struct FolderQuery {
  std::string path;
};
using FileManagerQuery = std::variant<RootsQuery, BadgesQuery, FolderQuery>;

std::string_view query_type(const FileManagerQuery& query);  // "fileManager.roots", ...

struct Envelope {
  std::uint32_t protocol_version = 0;
  std::string request_id;
  std::string client_id;
  std::optional<std::string> session_id;
  std::optional<std::string> vault_instance_id;
  std::string consumer_id;
  std::string intent;
  FileManagerQuery query;
};

// A query body: exactly protocolVersion, requestId, clientId[, sessionId]
// [, vaultInstanceId], consumerId, intent, query, in this order, with their types;
// intent "visible" or "prefetch"; the query one of the three file-manager queries,
// "type" first: {"type":"fileManager.roots"}, {"type":"fileManager.badges","paths":[...]}
// with at most kMaxBadgePaths absolute paths, {"type":"fileManager.folder","path":...}
// with an absolute path.
Checked<Envelope> check_query_envelope(const boost::json::value& body);

struct EventTarget {
  std::string client_id;
  std::string session_id;
  std::string vault_instance_id;
  std::optional<std::string> generation;
  std::optional<std::uint64_t> cursor;
};

// The request target of an event stream: "/v1/events?clientId=…&sessionId=…&
// vaultInstanceId=…[&generation=…&cursor=N]", parameters in this order, each value
// encoded exactly as encode_component encodes it. Returns the decoded values.
Checked<EventTarget> check_event_target(std::string_view target);

// Decodes "%XX" escapes; nullopt for a "%" not followed by two hexadecimal digits.
std::optional<std::string> percent_decode(std::string_view text);

}  // namespace tarnwick::devservice

/*
 * Checks what a client sends against one strict wire form and turns accepted input into typed
 * values. check_post_head works on the raw bytes of a request head, and check_canonical_body
 * parses a body and insists on its canonical text; the JSON value it returns is what
 * check_handshake and check_query_envelope take. Those two first let check_keys settle which keys
 * are present and in what order, then read the members one by one. check_event_target applies the
 * same strictness to the target of an event stream. The first broken rule ends a check, with a
 * code for the kind of rule and a message for the details.
 */
#include "conformance.hpp"

#include <array>
#include <charconv>
#include <limits>
#include <span>

#include <boost/json/object.hpp>

#include "protocol/codec.hpp"
#include "protocol/json_reader.hpp"
#include "protocol/routes.hpp"

namespace tarnwick::devservice {

namespace json = boost::json;

namespace {

// Returns the Unexpected itself rather than a Checked, so that functions with different result
// types can all return it directly.
Unexpected<Violation> violation(std::string code, std::string message) {
  return Unexpected{Violation{std::move(code), std::move(message)}};
}

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

std::string_view trim_ows(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

struct KeySpec {
  std::string_view key;
  bool required;
};

// The object's keys must be drawn from `specs`, in the order of `specs`, with every
// required one present.
Checked<void> check_keys(const json::object& object, std::span<const KeySpec> specs, std::string_view what) {
  // Index of the first spec not yet passed. With specs a, b (optional) and c, key a sets it to 1;
  // key c at index 2 skips b, which is allowed, and sets it to 3; a b after that has index 1 and
  // is refused.
  std::size_t next = 0;
  for (const auto& member : object) {
    const std::string_view key = member.key();
    std::size_t index = 0;
    while (index < specs.size() && specs[index].key != key) ++index;
    if (index == specs.size())
      return violation("bad-message", std::string(what) + " has an unknown key " + quoted(key));
    // A repeated key is refused here too, because its first occurrence moved next beyond its
    // index.
    if (index < next) {
      return violation("bad-message", std::string(what) + ": key " + quoted(key) + " comes after " +
                                          quoted(specs[next - 1].key) + " but must come before it");
    }
    // At this point the skipped key may be absent or may still follow, so the message covers both
    // cases.
    for (std::size_t skipped = next; skipped < index; ++skipped) {
      if (specs[skipped].required) {
        return violation("bad-message", std::string(what) + ": key " + quoted(specs[skipped].key) +
                                            " is missing or does not come before " + quoted(key));
      }
    }
    next = index + 1;
  }
  // Required keys behind the last one received have not been looked at by the loop above; for an
  // empty object that is the whole table.
  for (std::size_t rest = next; rest < specs.size(); ++rest) {
    if (specs[rest].required) {
      return violation("bad-message", std::string(what) + " lacks the key " + quoted(specs[rest].key));
    }
  }
  return {};
}

Checked<std::string> string_member(const json::object& object, std::string_view key, std::string_view what) {
  const json::value* value = object.if_contains(key);
  if (value == nullptr || !value->is_string()) {
    return violation("bad-message", std::string(what) + ": " + quoted(key) + " must be a string");
  }
  return std::string(value->as_string());
}

// Only an absent key gives an empty optional. A key that is present with null or another type is
// an error, as for a required string.
Checked<std::optional<std::string>> optional_string_member(const json::object& object, std::string_view key,
                                                           std::string_view what) {
  if (!object.contains(key)) return std::optional<std::string>();
  auto text = string_member(object, key, what);
  if (!text) return Unexpected{std::move(text).error()};
  return std::optional<std::string>(std::move(*text));
}

// The integer may be held as signed or unsigned, so both kinds are tried. 4294967295 is accepted
// and 4294967296 is not; a value held as a double is refused even if it is whole.
Checked<std::uint32_t> u32_member(const json::object& object, std::string_view key, std::string_view what) {
  const json::value* value = object.if_contains(key);
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  if (value != nullptr && value->is_int64() && value->as_int64() >= 0 &&
      static_cast<std::uint64_t>(value->as_int64()) <= kMax) {
    return static_cast<std::uint32_t>(value->as_int64());
  }
  if (value != nullptr && value->is_uint64() && value->as_uint64() <= kMax) {
    return static_cast<std::uint32_t>(value->as_uint64());
  }
  return violation("bad-message", std::string(what) + ": " + quoted(key) + " must be an integer from 0 to 4294967295");
}

Checked<FileManagerQuery> check_query_value(const json::value& value) {
  constexpr std::string_view kWhat = "the query";
  const json::object* object = value.if_object();
  if (object == nullptr) return violation("bad-query", "the query must be an object");
  const json::value* type = object->if_contains("type");
  if (type == nullptr || !type->is_string()) return violation("bad-query", "the query needs a string \"type\"");
  const std::string_view name = type->as_string();

  // check_keys reports bad-message; its text is kept but the code is replaced, so that faults
  // inside the query carry bad-query wherever they are found.
  auto keys_of = [&](std::span<const KeySpec> specs) -> Checked<void> {
    auto checked = check_keys(*object, specs, kWhat);
    if (!checked) return violation("bad-query", std::move(checked).error().message);
    return {};
  };
  // Tests the type before the text, so a number or null among the paths is reported as a violation
  // instead of throwing.
  auto absolute = [](const json::value& path) { return path.is_string() && path.as_string().starts_with('/'); };

  if (name == "fileManager.roots") {
    static constexpr std::array<KeySpec, 1> kKeys{{{"type", true}}};
    if (auto keys = keys_of(kKeys); !keys) return Unexpected{std::move(keys).error()};
    return FileManagerQuery{RootsQuery{}};
  }
  if (name == "fileManager.badges") {
    static constexpr std::array<KeySpec, 2> kKeys{{{"type", true}, {"paths", true}}};
    if (auto keys = keys_of(kKeys); !keys) return Unexpected{std::move(keys).error()};
    // at() cannot fail here because keys_of has shown that the key is present; if_array gives null
    // for another type.
    const json::array* paths = object->at("paths").if_array();
    if (paths == nullptr) return violation("bad-query", "\"paths\" must be an array of absolute paths");
    if (paths->size() > kMaxBadgePaths) {
      return violation("bad-query", "a badges query carries " + std::to_string(paths->size()) + " paths; at most " +
                                        std::to_string(kMaxBadgePaths) + " are sent at once");
    }
    BadgesQuery query;
    // An empty array passes and gives a query without paths. Otherwise the first unsuitable
    // element rejects the whole query, so no partial list is returned.
    for (const json::value& path : *paths) {
      if (!absolute(path)) return violation("bad-query", "every element of \"paths\" must be an absolute path string");
      query.paths.emplace_back(path.as_string());
    }
    return FileManagerQuery{std::move(query)};
  }
  if (name == "fileManager.folder") {
    static constexpr std::array<KeySpec, 2> kKeys{{{"type", true}, {"path", true}}};
    if (auto keys = keys_of(kKeys); !keys) return Unexpected{std::move(keys).error()};
    const json::value& path = object->at("path");
    if (!absolute(path)) return violation("bad-query", "\"path\" must be an absolute path string");
    return FileManagerQuery{FolderQuery{std::string(path.as_string())}};
  }
  return violation("bad-query", "unknown query type " + quoted(name) +
                                    " (expected fileManager.roots, fileManager.badges or fileManager.folder)");
}

}  // namespace

Checked<void> check_post_head(std::string_view raw_head, std::string_view path, std::size_t body_size) {
  constexpr std::string_view kCrlf = "\r\n";
  if (!raw_head.ends_with("\r\n\r\n")) return violation("header-fields", "the head does not end with CRLF CRLF");
  raw_head.remove_suffix(2);  // keep one CRLF to end the last line

  std::vector<std::string_view> lines;
  // What remains ends in CRLF on each turn, so find succeeds and end is a real position.
  // "A\r\nB\r\n" gives the lines "A" and "B".
  while (!raw_head.empty()) {
    const std::size_t end = raw_head.find(kCrlf);
    const std::string_view line = raw_head.substr(0, end);
    if (line.find_first_of("\r\n") != std::string_view::npos) {
      return violation("header-fields", "a line of the head ends in a bare CR or LF");
    }
    lines.push_back(line);
    raw_head.remove_prefix(end + kCrlf.size());
  }

  // Compared as one string, so the method, path, protocol version and the single spaces between
  // them must match byte for byte.
  const std::string expected_line = "POST " + std::string(path) + " HTTP/1.1";
  if (lines.empty() || lines.front() != expected_line) {
    return violation("request-line", "the request line must be " + quoted(expected_line) + ", not " +
                                         quoted(lines.empty() ? std::string_view() : lines.front()));
  }

  struct Field {
    std::string_view name;
    std::string value;
  };
  // The order of this table is the order the fields must arrive in. Values are compared as text,
  // so for a body of 5 bytes a content-length of "05" is refused.
  const std::array<Field, 5> expected{{
      {"host", "127.0.0.1"},
      {"authorization", ""},  // checked below: "Bearer " and a token
      {"connection", "close"},
      {"content-length", std::to_string(body_size)},
      {"content-type", "application/json"},
  }};

  std::vector<std::string_view> names;
  std::vector<std::string_view> values;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::size_t colon = lines[i].find(':');
    if (colon == std::string_view::npos)
      return violation("header-fields", "a header line has no colon: " + quoted(lines[i]));
    // The name is kept as received, so a space before the colon makes it differ from the expected
    // name, while spaces and tabs around the value are dropped.
    names.push_back(lines[i].substr(0, colon));
    values.push_back(trim_ows(lines[i].substr(colon + 1)));
  }
  // Comparing the sizes first keeps the index within both lists and already refuses a missing,
  // additional or repeated field.
  bool names_match = names.size() == expected.size();
  for (std::size_t i = 0; names_match && i < names.size(); ++i) names_match = names[i] == expected[i].name;
  if (!names_match) {
    std::string received;
    for (const std::string_view name : names) received += (received.empty() ? "" : ", ") + std::string(name);
    return violation("header-fields",
                     "the header fields must be exactly host, authorization, connection, content-length, "
                     "content-type, in this order and in lower case; received: " +
                         (received.empty() ? std::string("none") : received));
  }
  // The names have matched position by position, so index i means the same field in values and in
  // expected.
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (expected[i].name == "authorization") {
      constexpr std::string_view kBearer = "Bearer ";
      // Values are trimmed already, so "Bearer " with nothing behind it has become "Bearer" and
      // fails the prefix test. The token's content is not examined.
      if (!values[i].starts_with(kBearer) || values[i].size() == kBearer.size()) {
        return violation("header-fields", "authorization must be \"Bearer \" followed by the token");
      }
    } else if (values[i] != expected[i].value) {
      return violation("header-fields", std::string(expected[i].name) + " must be " + quoted(expected[i].value) +
                                            ", not " + quoted(values[i]));
    }
  }
  return {};
}

Checked<json::value> check_canonical_body(std::string_view body) {
  auto value = protocol::read_json(body, protocol::Duplicates::Reject);
  if (!value) return violation("not-json", "the body is not one JSON value: " + value.error());
  // Writing the parsed value out again and comparing bytes refuses any spelling that
  // json_stringify would not produce, even when it means the same value.
  const std::string canonical = protocol::json_stringify(*value);
  if (canonical != body) {
    // Length of the common beginning. For the canonical text {"a":1} and the body {"a": 1} it is
    // 5, the position of the space. If one text is the beginning of the other, it is the shorter
    // length.
    std::size_t at = 0;
    while (at < canonical.size() && at < body.size() && canonical[at] == body[at]) ++at;
    constexpr std::size_t kShown = 200;
    return violation("non-canonical-body", "the body is not its canonical JSON text; first difference at byte " +
                                               std::to_string(at) + "; canonical text: " + canonical.substr(0, kShown) +
                                               (canonical.size() > kShown ? "…" : ""));
  }
  return std::move(*value);
}

Checked<Handshake> check_handshake(const json::value& body) {
  constexpr std::string_view kWhat = "the handshake";
  const json::object* object = body.if_object();
  if (object == nullptr) return violation("bad-message", "the handshake body must be an object");
  static constexpr std::array<KeySpec, 4> kKeys{
      {{"protocolVersion", true}, {"clientId", true}, {"role", true}, {"clientVersion", false}}};
  // Settles presence and order first, so the readers below only have to find wrong types and
  // ranges.
  if (auto keys = check_keys(*object, kKeys, kWhat); !keys) return Unexpected{std::move(keys).error()};

  Handshake handshake;
  auto version = u32_member(*object, "protocolVersion", kWhat);
  if (!version) return Unexpected{std::move(version).error()};
  handshake.protocol_version = *version;
  auto client_id = string_member(*object, "clientId", kWhat);
  if (!client_id) return Unexpected{std::move(client_id).error()};
  handshake.client_id = std::move(*client_id);
  auto role = string_member(*object, "role", kWhat);
  if (!role) return Unexpected{std::move(role).error()};
  // Compared exactly, so "Desktop" is an unknown role. A new role needs a branch here and a place
  // in the message below.
  if (*role == "desktop") {
    handshake.role = Role::Desktop;
  } else if (*role == "desktop-main") {
    handshake.role = Role::DesktopMain;
  } else if (*role == "cli") {
    handshake.role = Role::Cli;
  } else if (*role == "renderer") {
    handshake.role = Role::Renderer;
  } else {
    return violation("bad-message",
                     "unknown role " + quoted(*role) + " (expected desktop, desktop-main, cli or renderer)");
  }
  // Without the key the field becomes an empty optional, which stays distinct from an empty string
  // that was sent.
  auto client_version = optional_string_member(*object, "clientVersion", kWhat);
  if (!client_version) return Unexpected{std::move(client_version).error()};
  handshake.client_version = std::move(*client_version);
  return handshake;
}

// The numbers are positions in the FileManagerQuery variant, so reordering its alternatives would
// change the names returned here without a compile error. An alternative added at the end would
// fall into the default and be called a folder query.
std::string_view query_type(const FileManagerQuery& query) {
  switch (query.index()) {
    case 0: return "fileManager.roots";
    case 1: return "fileManager.badges";
    default: return "fileManager.folder";
  }
}

Checked<Envelope> check_query_envelope(const json::value& body) {
  constexpr std::string_view kWhat = "the query envelope";
  const json::object* object = body.if_object();
  if (object == nullptr) return violation("bad-message", "the query body must be an object");
  static constexpr std::array<KeySpec, 8> kKeys{{{"protocolVersion", true},
                                                 {"requestId", true},
                                                 {"clientId", true},
                                                 {"sessionId", false},
                                                 {"vaultInstanceId", false},
                                                 {"consumerId", true},
                                                 {"intent", true},
                                                 {"query", true}}};
  if (auto keys = check_keys(*object, kKeys, kWhat); !keys) return Unexpected{std::move(keys).error()};

  Envelope envelope;
  auto version = u32_member(*object, "protocolVersion", kWhat);
  if (!version) return Unexpected{std::move(version).error()};
  envelope.protocol_version = *version;
  // Pairs a key with the address of the field it fills, so one loop body serves the four required
  // strings. A failure names the first unsuitable key in this order.
  for (auto [key, field] : {std::pair{"requestId", &envelope.request_id}, std::pair{"clientId", &envelope.client_id},
                            std::pair{"consumerId", &envelope.consumer_id}, std::pair{"intent", &envelope.intent}}) {
    auto text = string_member(*object, key, kWhat);
    if (!text) return Unexpected{std::move(text).error()};
    *field = std::move(*text);
  }
  // Kept apart from the loop above because these fields are optional strings, and an absent key is
  // no error.
  for (auto [key, field] :
       {std::pair{"sessionId", &envelope.session_id}, std::pair{"vaultInstanceId", &envelope.vault_instance_id}}) {
    auto text = optional_string_member(*object, key, kWhat);
    if (!text) return Unexpected{std::move(text).error()};
    *field = std::move(*text);
  }
  // The envelope keeps the intent as text, so this is where its range is limited. It comes before
  // the query, so an envelope with both wrong reports the intent.
  if (envelope.intent != "visible" && envelope.intent != "prefetch") {
    return violation("bad-message", "unknown intent " + quoted(envelope.intent) + " (expected visible or prefetch)");
  }
  // The key is known to be present. Its violations keep the code bad-query, while those of the
  // surrounding envelope are bad-message.
  auto query = check_query_value(object->at("query"));
  if (!query) return Unexpected{std::move(query).error()};
  envelope.query = std::move(*query);
  return envelope;
}

// Strict: one broken escape makes the whole result nullopt. A plus sign is copied as it is and
// does not become a space.
std::optional<std::string> percent_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Two characters must follow the percent sign. "%4" has size 2 and fails at i = 0, as 0 + 2 >=
    // 2; "%41" has size 3 and gives 4 * 16 + 1 = 65, the letter A.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hex(text[i + 1]);
    const int low = hex(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

Checked<EventTarget> check_event_target(std::string_view target) {
  constexpr std::string_view kPath = "/v1/events";
  const std::size_t question = target.find('?');
  // Without a question mark substr returns the whole target, so a bare path passes here and is
  // refused later for its missing parameters.
  if (target.substr(0, question) != kPath) {
    return violation("bad-event-target", "the event stream path must be " + quoted(kPath));
  }
  std::vector<std::pair<std::string_view, std::string_view>> parameters;
  std::string_view query = question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const std::size_t equals = pair.find('=');
    // An empty pair between two ampersands has no equals sign either and is refused here.
    if (equals == std::string_view::npos) {
      return violation("bad-event-target", "parameter " + quoted(pair) + " has no \"=\"");
    }
    parameters.emplace_back(pair.substr(0, equals), pair.substr(equals + 1));
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
  }

  std::vector<std::string_view> names;
  for (const auto& parameter : parameters) names.push_back(parameter.first);
  const std::vector<std::string_view> plain{"clientId", "sessionId", "vaultInstanceId"};
  const std::vector<std::string_view> resumed{"clientId", "sessionId", "vaultInstanceId", "generation", "cursor"};
  // Comparing whole lists checks presence, order and uniqueness in one step, and refuses a
  // generation without a cursor. Names are compared undecoded, so an escaped spelling of a name
  // does not match.
  if (names != plain && names != resumed) {
    return violation("bad-event-target",
                     "the parameters must be clientId, sessionId, vaultInstanceId and, when resuming, generation "
                     "and cursor, in this order and each once");
  }

  std::vector<std::string> decoded;
  for (const auto& [name, raw] : parameters) {
    auto value = percent_decode(raw);
    if (!value) return violation("bad-event-target", "parameter " + std::string(name) + " has a broken %-escape");
    // Encoding the decoded value again leaves one accepted spelling for a value: an escape that
    // decodes well is still refused if encode_component would write it differently.
    const std::string canonical = protocol::encode_component(*value);
    if (canonical != raw) {
      return violation("bad-event-target", "parameter " + std::string(name) + " is not encoded as " +
                                               quoted(canonical) + " but as " + quoted(raw));
    }
    // An empty generation is allowed. For the cursor this check also guarantees a first digit,
    // which the test for leading zeros below relies on.
    if (value->empty() && name != "generation") {
      return violation("bad-event-target", "parameter " + std::string(name) + " is empty");
    }
    decoded.push_back(std::move(*value));
  }

  // The comparison of names left either three or five values, so these indexes exist, and five
  // means that the client resumes.
  EventTarget result{decoded[0], decoded[1], decoded[2], std::nullopt, std::nullopt};
  if (decoded.size() == resumed.size()) {
    result.generation = decoded[3];
    const std::string& digits = decoded[4];
    std::uint64_t cursor = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cursor);
    // from_chars takes no sign or space for an unsigned type and stops at the first other
    // character, so "12x" fails because end is not the end of the text. Overflow sets ec. "0"
    // passes through its size of 1, while "007" fails for its leading zero.
    const bool canonical =
        ec == std::errc{} && end == digits.data() + digits.size() && (digits.size() == 1 || digits.front() != '0');
    if (!canonical)
      return violation("bad-event-target", "cursor must be an unsigned decimal integer, not " + quoted(digits));
    result.cursor = cursor;
  }
  return result;
}

}  // namespace tarnwick::devservice

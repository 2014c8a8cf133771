#include "protocol/base.hpp"

#include <array>
#include <utility>

#include <boost/json/object.hpp>

#include "protocol/codec.hpp"
#include "protocol/detail/base.hpp"
#include "protocol/detail/record.hpp"
#include "protocol/json_reader.hpp"

namespace tarnwick::protocol {

namespace json = boost::json;
using detail::Record;
using detail::Unknown;
using detail::Where;

std::string_view to_text(ClientRole role) {
  switch (role) {
    case ClientRole::Desktop: return "desktop";
    case ClientRole::DesktopMain: return "desktop-main";
    case ClientRole::Cli: return "cli";
    case ClientRole::Renderer: return "renderer";
  }
  return "desktop";
}

std::string_view to_text(QueryIntent intent) {
  switch (intent) {
    case QueryIntent::Visible: return "visible";
    case QueryIntent::Prefetch: return "prefetch";
  }
  return "visible";
}

namespace {

json::string_view jv(std::string_view s) { return json::string_view(s.data(), s.size()); }

}  // namespace

json::value to_json(const HandshakeRequest& request) {
  json::object object;
  object.reserve(4);
  object.emplace("protocolVersion", request.protocol_version);
  object.emplace("clientId", jv(request.client_id));
  object.emplace("role", jv(to_text(request.role)));
  if (request.client_version) object.emplace("clientVersion", jv(*request.client_version));
  return object;
}

namespace {

// Calls `text(key, value)` for each of the envelope's text members before its query,
// in their order; the protocol version, a number, comes first of all.
template <class Text>
void for_each_head_text(const QueryEnvelope& envelope, const Text& text) {
  text("requestId", envelope.request_id);
  text("clientId", envelope.client_id);
  if (envelope.session_id) text("sessionId", *envelope.session_id);
  if (envelope.vault_instance_id) text("vaultInstanceId", *envelope.vault_instance_id);
  text("consumerId", envelope.consumer_id);
  text("intent", to_text(envelope.intent));
}

}  // namespace

json::value to_json(const QueryEnvelope& envelope) {
  json::object object;
  object.reserve(8);
  object.emplace("protocolVersion", envelope.protocol_version);
  for_each_head_text(envelope,
                     [&object](std::string_view key, std::string_view value) { object.emplace(jv(key), jv(value)); });
  object.emplace("query", envelope.query);
  return object;
}

std::string body_text(const HandshakeRequest& request) { return json_stringify(to_json(request)); }

std::string body_text(const QueryEnvelope& envelope) {
  // Written member by member, not built as a JSON object first: that object's table
  // and texts were allocations that showed in the cost of a whole call.
  std::string text;
  text.reserve(192);
  text += R"({"protocolVersion":)";
  text += std::to_string(envelope.protocol_version);
  for_each_head_text(envelope, [&text](std::string_view key, std::string_view value) {
    text += ",\"";
    text += key;
    text += "\":";
    push_quoted(value, text);
  });
  text += R"(,"query":)";
  write_json(envelope.query, text);
  text += '}';
  return text;
}

namespace {

Expected<WireErrorRecovery, std::string> decode_recovery(json::value& value, const Where& where) {
  // Skips keys it does not name, unlike the records around it.
  Record r(value, where);
  WireErrorRecovery recovery;
  r.optional_string("hint", recovery.hint);
  r.strings("next", recovery.next);
  r.optional_array("candidates", recovery.candidates);
  if (!r.ok()) return Unexpected{r.take_error()};
  return recovery;
}

}  // namespace

namespace detail {

Expected<WireError, std::string> decode_wire_error(json::value& value, const Where& where, Unknown unknown) {
  Record r(value, where);
  WireError error;
  r.string("code", error.code);
  r.string("message", error.message);
  r.optional_any("details", error.details);
  r.optional_record("recovery", error.recovery, decode_recovery);
  if (unknown == Unknown::Reject) r.no_other_keys();
  if (!r.ok()) return Unexpected{r.take_error()};
  return error;
}

}  // namespace detail

namespace {

Expected<WireError, std::string> decode_strict_wire_error(json::value& value, const Where& where) {
  return detail::decode_wire_error(value, where, Unknown::Reject);
}

// Repeated keys fail in the body, its error and the error's recovery; the values they
// carry (result, details, candidates) keep the last of a repeated key.
constexpr std::array<NestedRecord, 2> kErrorRecords{{{0, "error"}, {1, "recovery"}}};

}  // namespace

Expected<HandshakeResponse, std::string> HandshakeResponse::read(std::string_view body) {
  return detail::without_exceptions([&]() -> Expected<HandshakeResponse, std::string> {
    auto value = read_json_message(body, {});
    if (!value) return Unexpected{std::move(value).error()};
    Where const root;
    Record r(*value, root);
    HandshakeResponse response;
    r.u32("protocolVersion", response.protocol_version);
    r.string("serverVersion", response.server_version);
    r.string("catalogRevision", response.catalog_revision);
    r.string("clientId", response.client_id);
    r.string("sessionId", response.session_id);
    r.no_other_keys();
    if (!r.ok()) return Unexpected{r.take_error()};
    return response;
  });
}

Expected<QueryResponse, std::string> QueryResponse::read(std::string_view body) {
  return detail::without_exceptions([&]() -> Expected<QueryResponse, std::string> {
    // Read into an arena: a result is decoded as soon as it is read, and the arena then
    // goes with it at once.
    auto value = read_json_message(body, kErrorRecords, message_storage(body.size()));
    if (!value) return Unexpected{std::move(value).error()};
    Where const root;
    Record r(*value, root);
    QueryResponse response;
    r.string("requestId", response.request_id);
    if (json::value* result = r.optional("result"); result != nullptr && !result->is_null()) {
      response.result.emplace(std::move(*result));  // keeps the arena
    }
    r.optional_record("error", response.error, decode_strict_wire_error);
    r.no_other_keys();
    if (!r.ok()) return Unexpected{r.take_error()};
    return response;
  });
}

Expected<WireErrorBody, std::string> WireErrorBody::read(std::string_view body) {
  return detail::without_exceptions([&]() -> Expected<WireErrorBody, std::string> {
    auto value = read_json_message(body, kErrorRecords);
    if (!value) return Unexpected{std::move(value).error()};
    Where const root;
    Record r(*value, root);
    WireErrorBody error_body;
    r.record("error", error_body.error, decode_strict_wire_error);
    r.no_other_keys();
    if (!r.ok()) return Unexpected{r.take_error()};
    return error_body;
  });
}

}  // namespace tarnwick::protocol

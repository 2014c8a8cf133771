/*
 * Turns the hand-off file into a live session and sends queries over it. When the caller's slot is
 * empty, query reads the file, checks its JSON and port, performs the handshake and stores the
 * session in the slot for later calls. A failed first attempt empties the slot and is followed by
 * one more over a new session. In contrast, query_on makes a single attempt on the session it is
 * given. Both report failure as nullopt, without the reason.
 */
#include "finder/session.hpp"

#include <fstream>
#include <limits>
#include <sstream>
#include <utility>

#include <boost/json/object.hpp>

#include "domain/identity.hpp"
#include "protocol/base.hpp"
#include "protocol/json_reader.hpp"

namespace tarnwick::finder {
namespace {

using Fail = Unexpected<std::string>;

constexpr std::string_view kBaseUrlPrefix = "http://127.0.0.1:";
constexpr std::uint32_t kMaxAttempts = 2;

// A JSON integer that fits an unsigned 32-bit field; doubles (a fraction or an
// exponent in the text) are the wrong type even when their value is whole.
std::optional<std::uint32_t> as_u32(const boost::json::value& value) {
  // An integer may be held as signed or unsigned 64-bit, so both are tried: 4294967295 passes, -1
  // and 4294967296 do not.
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  if (const auto* i = value.if_int64(); i != nullptr && *i >= 0 && static_cast<std::uint64_t>(*i) <= kMax) {
    return static_cast<std::uint32_t>(*i);
  }
  if (const auto* u = value.if_uint64(); u != nullptr && *u <= kMax) return static_cast<std::uint32_t>(*u);
  return std::nullopt;
}

// The whole file, or nothing when it cannot be opened or read.
std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(text).str();
}

protocol::QueryEnvelope envelope_for(const Session& session, boost::json::value query_value) {
  protocol::QueryEnvelope envelope;
  envelope.protocol_version = session.protocol_version;
  envelope.request_id = domain::uuid();
  envelope.client_id = session.client_id;
  envelope.session_id = session.session_id;
  envelope.consumer_id = "finder";
  envelope.intent = protocol::QueryIntent::Visible;
  envelope.query = std::move(query_value);
  return envelope;
}

// Reads the hand-off file and performs the handshake; nothing on any failure.
boost::asio::awaitable<std::optional<Session>> establish(const std::string& handoff_path,
                                                         const std::string& client_id,
                                                         const remote::CancelToken& token,
                                                         std::chrono::milliseconds call_timeout) {
  // Read anew for each session, so a port or token rewritten since the last handshake takes effect
  // on the next one.
  auto text = read_file(handoff_path);
  if (!text) co_return std::nullopt;
  auto handoff = Handoff::read(*text);
  if (!handoff) co_return std::nullopt;
  auto port = handoff_port(handoff->base_url);
  if (!port) co_return std::nullopt;

  auto transport = remote::NativeTransport::http(handoff->token, *port, call_timeout);
  transport.query_timeout = call_timeout;

  protocol::HandshakeRequest request;
  request.protocol_version = handoff->protocol_version;  // the call refuses anything but 1 unsent
  request.client_id = client_id;
  request.role = protocol::ClientRole::Desktop;
  request.client_version = "finder";
  auto reply = co_await transport.handshake(request, token);
  if (!reply) co_return std::nullopt;

  // The version sent with later queries comes from this constant, not from the number in the file.
  co_return Session{std::move(transport), client_id, std::move(reply->session_id), protocol::kProtocolVersion};
}

}  // namespace

Expected<Handoff, std::string> Handoff::read(std::string_view text) {
  // The reader refuses repeated keys, so the loop below cannot have a later member overwrite an
  // earlier one.
  auto parsed = protocol::read_json(text, protocol::Duplicates::Reject);
  if (!parsed) return Fail{std::move(parsed).error()};
  const auto* object = parsed->if_object();
  if (object == nullptr) return Fail{std::string("hand-off: not a JSON object")};

  Handoff handoff;
  // Presence is tracked apart from the values, because an empty string or a version of 0 is
  // accepted here and looks just like an unset field.
  bool has_base_url = false, has_version = false, has_token = false;
  for (const auto& member : *object) {
    const std::string_view key = member.key();
    if (key == "baseUrl") {
      const auto* s = member.value().if_string();
      if (s == nullptr) return Fail{std::string("hand-off: \"baseUrl\" is not a string")};
      handoff.base_url.assign(s->data(), s->size());
      has_base_url = true;
    } else if (key == "protocolVersion") {
      auto version = as_u32(member.value());
      if (!version) return Fail{std::string("hand-off: \"protocolVersion\" is not an unsigned 32-bit integer")};
      handoff.protocol_version = *version;
      has_version = true;
    } else if (key == "token") {
      const auto* s = member.value().if_string();
      if (s == nullptr) return Fail{std::string("hand-off: \"token\" is not a string")};
      handoff.token.assign(s->data(), s->size());
      has_token = true;
    }
  }
  if (!has_base_url) return Fail{std::string("hand-off: \"baseUrl\" is missing")};
  if (!has_version) return Fail{std::string("hand-off: \"protocolVersion\" is missing")};
  if (!has_token) return Fail{std::string("hand-off: \"token\" is missing")};
  return handoff;
}

std::optional<std::uint16_t> handoff_port(std::string_view base_url) {
  if (!base_url.starts_with(kBaseUrlPrefix)) return std::nullopt;
  std::string_view rest = base_url.substr(kBaseUrlPrefix.size());
  if (rest.starts_with('+')) rest.remove_prefix(1);
  // Catches both a missing port and a lone "+", which would otherwise skip the loop and come out
  // as port 0.
  if (rest.empty()) return std::nullopt;
  std::uint32_t port = 0;
  for (const char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit: `port` is at most 65535 before a step, so the next value is at
    // most 655359 and fits 32 bits. "65536" passes as 6553 and fails on its last digit.
    if (port > std::numeric_limits<std::uint16_t>::max()) return std::nullopt;  // also stops overflow
  }
  return static_cast<std::uint16_t>(port);
}

// Reuses the session in `slot` if there is one. With a stale session, attempt 1 fails and empties
// the slot, then attempt 2 performs a handshake and sends again; if that fails too, the slot stays
// empty. The reference parameters are used across suspensions, so they must outlive the coroutine,
// and nothing else may reset the slot while a query is waiting on its transport.
boost::asio::awaitable<QueryOutcome> query(std::optional<Session>& slot, const std::string& handoff_path,
                                           const std::string& client_id, const remote::CancelToken& token,
                                           boost::json::value query_value, std::chrono::milliseconds call_timeout) {
  for (std::uint32_t attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    if (!slot) {
      slot = co_await establish(handoff_path, client_id, token, call_timeout);
      // A failed handshake is not retried: the query ends here even on attempt 1.
      if (!slot) co_return std::nullopt;
    }
    // A copy per attempt: the retry sends the same query under a new request id.
    const auto envelope = envelope_for(*slot, query_value);
    auto reply = co_await slot->transport.query(envelope, token);
    if (reply) co_return std::move(reply->result);
    slot.reset();  // a stale or broken session; the next attempt starts from the file
  }
  co_return std::nullopt;
}

// No handshake and no retry: on nullopt the session is left as it was, and the caller decides what
// becomes of it. It must stay alive until this coroutine ends.
boost::asio::awaitable<QueryOutcome> query_on(const Session& session, const remote::CancelToken& token,
                                              boost::json::value query_value) {
  const auto envelope = envelope_for(session, std::move(query_value));
  auto reply = co_await session.transport.query(envelope, token);
  if (!reply) co_return std::nullopt;
  co_return std::move(reply->result);
}

}  // namespace tarnwick::finder

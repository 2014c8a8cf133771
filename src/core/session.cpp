#include "core/session.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/object.hpp>

#include "domain/identity.hpp"
#include "protocol/base.hpp"
#include "protocol/json_reader.hpp"

namespace tarnwick::finder {
namespace {

constexpr std::uint32_t kMaxAttempts = 2;

// What the hand-off file at `path` says, with the port its base URL names; nothing
// when the file is missing, unreadable, refused (why in `refused`, when given) or
// unusable.
struct Usable {
  Handoff handoff;
  std::uint16_t port;
  bool readable_by_others = false;
};
std::optional<Usable> read_usable_handoff(const std::string& path, std::string* refused = nullptr) {
  auto file = open_handoff_file(path);
  if (refused) *refused = std::move(file.refused);
  const auto& text = file.text;
  if (!text) return std::nullopt;
  auto handoff = Handoff::read(*text);
  if (!handoff) return std::nullopt;
  const auto port = handoff_port(handoff->base_url);
  if (!port) return std::nullopt;
  return Usable{std::move(*handoff), *port, file.readable_by_others};
}

protocol::QueryEnvelope envelope_for(const Session& session, boost::json::value query_value) {
  // Built around the query, not assigned to: assigning would copy a query held in an
  // arena of its own (a badges query's hundreds of paths) into the default one.
  return protocol::QueryEnvelope{.request_id = domain::uuid(),
                                 .client_id = session.client_id,
                                 .session_id = session.session_id,
                                 .vault_instance_id = std::nullopt,
                                 .consumer_id = "finder",
                                 .intent = protocol::QueryIntent::Visible,
                                 .query = std::move(query_value)};
}

void say(std::string* failure, std::string_view step, const remote::RemoteError& error) {
  if (!failure) return;
  *failure = std::string(step) + ": " + std::string(error.kind_name());
  if (const std::string* refused = error.foreign_peer()) *failure += ": " + *refused + "; nothing was sent";
}

// Reads the hand-off file and performs the handshake; nothing on any failure.
boost::asio::awaitable<std::optional<Session>> establish(const std::string& handoff_path, const std::string& client_id,
                                                         const remote::CancelToken& token,
                                                         std::chrono::milliseconds call_timeout, std::string* failure) {
  std::string refused;
  auto usable = read_usable_handoff(handoff_path, &refused);
  if (!usable) {
    if (failure) {
      *failure =
          refused.empty() ? "the hand-off file is missing or unusable" : "the hand-off file is not used: " + refused;
    }
    co_return std::nullopt;
  }
  const Handoff& handoff = usable->handoff;

  auto transport = remote::NativeTransport::http(handoff.token, usable->port, call_timeout);
  transport.query_timeout = call_timeout;

  protocol::HandshakeRequest request;
  request.protocol_version = handoff.protocol_version;  // the call refuses anything but 1 unsent
  request.client_id = client_id;
  request.role = protocol::ClientRole::Desktop;
  request.client_version = "finder";
  auto reply = co_await transport.handshake(request, token);
  if (!reply) {
    say(failure, "handshake", reply.error());
    co_return std::nullopt;
  }

  co_return Session{std::move(transport), client_id, std::move(reply->session_id), usable->readable_by_others};
}

}  // namespace

HandoffNews compare_handoff(const std::string& handoff_path, const Session& session) {
  const auto usable = read_usable_handoff(handoff_path);
  if (!usable) return HandoffNews::Unreadable;
  const bool same = usable->port == session.transport.port && usable->handoff.token == session.transport.token &&
                    usable->handoff.protocol_version == protocol::kProtocolVersion;
  return same ? HandoffNews::Same : HandoffNews::Other;
}

boost::asio::awaitable<QueryOutcome> query(std::optional<Session>& slot, const std::string& handoff_path,
                                           const std::string& client_id, const remote::CancelToken& token,
                                           boost::json::value query_value, std::chrono::milliseconds call_timeout,
                                           std::string* failure) {
  for (std::uint32_t attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    if (!slot) {
      slot = co_await establish(handoff_path, client_id, token, call_timeout, failure);
      if (!slot) co_return std::nullopt;
    }
    // A copy per attempt: the retry sends the same query under a new request id.
    const auto envelope = envelope_for(*slot, query_value);
    auto reply = co_await slot->transport.query(envelope, token);
    if (reply) co_return std::move(reply->result);
    say(failure, "query", reply.error());
    slot.reset();  // a stale or broken session; the next attempt starts from the file
  }
  co_return std::nullopt;
}

boost::asio::awaitable<QueryOutcome> query_on(const Session& session, const remote::CancelToken& token,
                                              boost::json::value query_value, std::string* failure) {
  const auto envelope = envelope_for(session, std::move(query_value));
  auto reply = co_await session.transport.query(envelope, token);
  if (!reply) {
    say(failure, "query", reply.error());
    co_return std::nullopt;
  }
  co_return std::move(reply->result);
}

}  // namespace tarnwick::finder

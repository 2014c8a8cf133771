#pragma once
// The session with the main application's local service, and the two ways the
// worker asks it a question.
//
// Where the service listens and which bearer token to present come from the
// hand-off file (handoff.hpp), read afresh each time a session has to be
// established. A session is what one successful handshake yields.
// Every failure is "nothing" to the caller: no reason is carried, the worker's
// cadence is the only retry.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "core/rules/handoff.hpp"
#include "remote/cancel.hpp"
#include "remote/transport.hpp"

namespace tarnwick::finder {

// How long a handshake, a query and the opening of an event stream may take.
inline constexpr std::chrono::milliseconds kCallTimeout{3'000};

// One successful handshake. Cloned whole into the worker's query tasks.
struct Session {
  remote::NativeTransport transport;
  std::string client_id;                    // the one this client sent, not the service's echo
  std::string session_id;                   // from the handshake reply
  bool handoff_readable_by_others = false;  // others may read the file, and its token
};

// The "result" of a query reply; nullopt when the query failed or the reply has none.
using QueryOutcome = std::optional<boost::json::value>;

// Asks `query_value` with the session in `slot`, establishing one first when the
// slot is empty (reading the hand-off file at `handoff_path`, then a handshake as
// `client_id`). A failed query call empties the slot and, once, starts over with a
// fresh file read, handshake and request identifier; a failure while establishing
// ends at once. A successful call leaves the session in place, also when the reply
// carries no result. `call_timeout` bounds each handshake and each query call.
//
// On failure `failure`, when given, says which step failed and how ("handshake:
// TimedOut"), never a path or a token: it is for the log.
//
// The slot, the path, the client identifier and the token must outlive the call.
boost::asio::awaitable<QueryOutcome> query(std::optional<Session>& slot, const std::string& handoff_path,
                                           const std::string& client_id, const remote::CancelToken& token,
                                           boost::json::value query_value,
                                           std::chrono::milliseconds call_timeout = kCallTimeout,
                                           std::string* failure = nullptr);

// What the hand-off file at `handoff_path`, as it reads now, says of the service
// `session` was made with.
enum class HandoffNews {
  Same,        // it names the port and token the session was made with
  Other,       // it names another service (port, token or protocol version)
  Unreadable,  // missing, being written, or unusable: no news of any service
};
HandoffNews compare_handoff(const std::string& handoff_path, const Session& session);

// Asks `query_value` once with `session`, which is left as it is; any failure is
// nothing, and said in `failure` as by query(). The session and the token must
// outlive the call.
boost::asio::awaitable<QueryOutcome> query_on(const Session& session, const remote::CancelToken& token,
                                              boost::json::value query_value, std::string* failure = nullptr);

}  // namespace tarnwick::finder

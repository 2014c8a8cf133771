#pragma once
// The behaviour of the stand-in service, apart from the network: what each request
// gets as an answer, what it changes, and what it pushes onto event streams.
//
// Endpoints (all behind the bearer token):
//   POST /v1/handshake, POST /v1/query   checked for conformance, see conformance.hpp
//   GET  /v1/events (WebSocket upgrade)  one stream per vault instance
//   POST /dev/badge, /dev/vaults, /dev/restart-session, /dev/fault, /dev/frame
//   GET  /dev/stats
// The server (server.hpp) reads requests, asks handle() what to do, and carries it out.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "conformance.hpp"
#include "fault.hpp"
#include "state.hpp"

namespace tarnwick::devservice {

// The open event streams, as the service sees them. The server implements it.
class StreamHub {
 public:
  virtual ~StreamHub() = default;
  // Queues `frame` (one text message) on every open stream of the vault instance;
  // returns on how many.
  virtual std::size_t push(std::string_view vault_instance_id, const std::string& frame) = 0;
  // Closes every stream of the vault instance (a normal WebSocket close).
  virtual void close(std::string_view vault_instance_id) = 0;
  // Sends every open stream a WebSocket Close and from then on nothing, leaving its
  // TCP connection open; returns on how many. They no longer count as open.
  virtual std::size_t close_without_tcp_close() = 0;
  virtual std::size_t open_streams() const = 0;
};

struct ServiceConfig {
  std::string token;              // the bearer token every request must present
  std::string nonce;              // see State
  std::vector<VaultSpec> vaults;  // validated
  std::vector<std::pair<std::string, std::optional<Badge>>> badges;
  Fault fault;
};

// One request as the server read it.
struct Request {
  std::string_view method;         // "POST"
  std::string_view target;         // "/v1/query", "/v1/events?clientId=…"
  std::string_view raw_head;       // the bytes of the head as received, blank line included
  std::string_view authorization;  // the Authorization field's value (any case of the name); empty if none
  std::string_view host;           // the Host field's value; empty if none
  std::string_view body;
  bool websocket_upgrade = false;  // a valid WebSocket upgrade request
};

struct Outcome {
  enum class Action {
    Reply,                 // send `status` with the JSON `body`
    Upgrade,               // accept the WebSocket and register it for `vault_instance_id`
    NeverAnswer,           // say nothing until the client goes away
    CloseMidBody,          // send a truncated reply and close
    HugeContentLength,     // send a head declaring a 2^62-byte body, a few bytes, then nothing
    CloseWithoutTcpClose,  // accept the WebSocket, send a Close, then nothing; the TCP stays open
  };
  Action action = Action::Reply;
  unsigned status = 200;
  std::string body;
  std::string vault_instance_id;
  std::string endpoint;                // the counted endpoint: "/v1/query", ..., or "other"
  std::optional<Violation> violation;  // what the client did wrong, when it did
};

// {"error":{"code":…,"message":…}}, canonical text.
std::string error_body(std::string_view code, std::string_view message);

class Service {
 public:
  Service(ServiceConfig config, StreamHub& hub);

  Outcome handle(const Request& request);
  // A request the HTTP parser could not read: counted as a violation, refused with 400.
  Outcome malformed(std::string message);

  // The fault applied to /v1/* requests now; the server applies delays itself.
  // Setting close-without-tcp-close also applies it to the streams open then.
  const Fault& fault() const noexcept { return fault_; }
  const State& state() const noexcept { return state_; }

  // The counters /dev/stats reports, as a JSON object.
  boost::json::value stats() const;

  // The frame pushed for a badge change of `path` in `vault`, canonical text.
  std::string badge_frame(const OpenVault& vault, std::string_view path, std::optional<Badge> before,
                          std::optional<Badge> after);

 private:
  Outcome handshake(const Request& request);
  Outcome query(const Request& request);
  Outcome events(const Request& request);
  Outcome dev(std::string_view path, const Request& request);
  Outcome dev_badge(const boost::json::value& body);
  Outcome dev_vaults(const boost::json::value& body);
  Outcome dev_fault(const boost::json::value& body);
  Outcome dev_frame(const boost::json::value& body);
  boost::json::value answer(const FileManagerQuery& query) const;
  // The answer to a violation: counted, remembered, and refused with `status`.
  Outcome refuse(std::string endpoint, unsigned status, Violation violation);
  // Replaces the answer with the fault's, when one applies; nullopt otherwise.
  std::optional<Outcome> faulted(const std::string& endpoint);

  std::string token_;
  State state_;
  StreamHub& hub_;
  Fault fault_;

  std::map<std::string, std::uint64_t, std::less<>> requests_;  // endpoint -> requests received
  std::map<std::string, std::uint64_t, std::less<>> queries_;   // query type -> answered
  std::uint64_t handshakes_ = 0;
  std::uint64_t violations_ = 0;
  std::uint64_t unauthorized_ = 0;
  std::uint64_t unknown_sessions_ = 0;
  std::uint64_t streams_opened_ = 0;
  std::uint64_t frames_pushed_ = 0;
  std::uint64_t faults_applied_ = 0;
  std::deque<std::pair<std::string, Violation>> recent_violations_;  // endpoint, violation; newest last
};

}  // namespace tarnwick::devservice

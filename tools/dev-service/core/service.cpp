/*
 * Turns one parsed request into an Outcome (status, body and the action the transport must take)
 * without touching a socket. handle() counts the request, checks the token and routes by path. The
 * /v1 handlers check the request first, then let the configured fault replace the answer, and only
 * then change state or count a success. The /dev handlers alter the vaults, badges and fault those
 * calls see, and send frames to open streams through hub_. A client has to make a handshake first,
 * because queries and event streams are looked up by the session it opens. No lock guards the
 * counters or state_, so calls must come from one thread.
 */
#include "service.hpp"

#include <array>
#include <numeric>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "handoff.hpp"
#include "protocol/base.hpp"
#include "protocol/codec.hpp"
#include "protocol/json_reader.hpp"

namespace tarnwick::devservice {

namespace json = boost::json;

namespace {

constexpr std::string_view kHandshake = "/v1/handshake";
constexpr std::string_view kQuery = "/v1/query";
constexpr std::string_view kEvents = "/v1/events";
// Key shared by every path outside kEndpoints. It keeps requests_ at ten keys at most, however
// many different paths are asked for.
constexpr std::string_view kOther = "other";
// A path listed here gets its own counter, and a /dev path must be listed to reach dev() at all.
constexpr std::array<std::string_view, 9> kEndpoints{kHandshake,   kQuery,        kEvents,
                                                     "/dev/badge", "/dev/vaults", "/dev/restart-session",
                                                     "/dev/fault", "/dev/frame",  "/dev/stats"};
constexpr std::string_view kServerVersion = "tw-dev-service/0.1.0";
// Limits the list that stats() shows; the violations_ total goes on counting past it.
constexpr std::size_t kRecentViolations = 16;

// Leaves the action and the violation at their defaults; callers that need another action set it
// on the returned value.
Outcome reply(std::string endpoint, unsigned status, std::string body) {
  Outcome outcome;
  outcome.status = status;
  outcome.body = std::move(body);
  outcome.endpoint = std::move(endpoint);
  return outcome;
}

Outcome reply_json(std::string endpoint, const json::value& value) {
  return reply(std::move(endpoint), 200, protocol::json_stringify(value));
}

// Used by the /dev handlers, whose mistakes are answered but not recorded as violations. The /v1
// handlers go through refuse() instead.
Outcome bad_request(std::string endpoint, std::string_view message) {
  return reply(std::move(endpoint), 400, error_body("bad-request", message));
}

// A missing badge becomes an explicit JSON null, so the "badge" key is present in each answer that
// uses this.
json::value badge_value(std::optional<Badge> badge) {
  return badge ? json::value(to_text(*badge)) : json::value(nullptr);
}

// The prefix has to match exactly, including case and the single space: "bearer x" is refused
// whatever x is.
bool authorised(std::string_view authorization, std::string_view token) {
  constexpr std::string_view kBearer = "Bearer ";
  // Compare even a malformed header against the token, so a refusal takes the same time.
  const std::string_view presented = authorization.starts_with(kBearer) ? authorization.substr(kBearer.size()) : "";
  // The token comparison stands first because && would skip it if the prefix test came first and
  // failed.
  return tokens_equal(presented, token) && authorization.starts_with(kBearer);
}

}  // namespace

// Gives the one error shape used by all failing answers: {"error":{"code":...,"message":...}}.
std::string error_body(std::string_view code, std::string_view message) {
  json::object error;
  error.emplace("code", code);
  error.emplace("message", message);
  json::object body;
  body.emplace("error", std::move(error));
  return protocol::json_stringify(body);
}

// The list of ended instances that set_vaults returns is dropped here; dev_vaults uses the same
// list to close streams.
Service::Service(ServiceConfig config, StreamHub& hub)
    : token_(std::move(config.token)), state_(std::move(config.nonce)), hub_(hub), fault_(config.fault) {
  (void)state_.set_vaults(config.vaults);
  for (const auto& [path, badge] : config.badges) state_.set_badge(path, badge);
}

Outcome Service::handle(const Request& request) {
  // Routing ignores the query string: "/v1/events?a=b" is matched as "/v1/events". Without a '?',
  // find gives npos and substr keeps the whole target.
  const std::string_view path = request.target.substr(0, request.target.find('?'));
  std::string endpoint(kOther);
  for (const std::string_view known : kEndpoints) {
    if (path == known) endpoint = known;
  }
  // Counted before the token check, so the requests figure includes those refused with 401.
  ++requests_[endpoint];

  if (!authorised(request.authorization, token_)) {
    ++unauthorized_;
    return reply(endpoint, 401,
                 error_body("unauthorized",
                            "this request needs the header \"authorization: Bearer <token>\" "
                            "with the token of the hand-off file"));
  }
  if (path == kHandshake) return handshake(request);
  if (path == kQuery) return query(request);
  if (path == kEvents) return events(request);
  // The endpoint test lets only listed /dev paths through. An unlisted one falls to the plain 404
  // at the end, which is not a violation.
  if (path.starts_with("/dev/") && endpoint != kOther) return dev(path, request);
  // The three known /v1 paths have returned by now, so anything left under /v1/ is a call the
  // client is not expected to make and is recorded as a violation.
  if (path.starts_with("/v1/")) {
    return refuse(endpoint, 404,
                  {"unknown-endpoint",
                   "the client only ever calls /v1/handshake, /v1/query and /v1/events, "
                   "not " +
                       std::string(path)});
  }
  return reply(endpoint, 404, error_body("not-found", "no such endpoint: " + std::string(path)));
}

// For input that never became a Request: there is no path or header to look at, so it is counted
// under "other" and skips the token check.
Outcome Service::malformed(std::string message) {
  ++requests_[std::string(kOther)];
  return refuse(std::string(kOther), 400, {"bad-http", "the request is not valid HTTP/1.1: " + std::move(message)});
}

// Answers a request that breaks the protocol and records it. Refusals that need not be the
// client's mistake, such as an unknown session or a vault that has gone, use reply() so that the
// violation count stays a measure of client errors.
Outcome Service::refuse(std::string endpoint, unsigned status, Violation violation) {
  ++violations_;
  // Stores copies, since both values are moved from further down.
  recent_violations_.emplace_back(endpoint, violation);
  // One entry is added per call, so removing one is enough: the 17th violation pushes out the
  // first.
  if (recent_violations_.size() > kRecentViolations) recent_violations_.pop_front();
  // The body has to be built before the next line moves the violation's strings away.
  Outcome outcome = reply(std::move(endpoint), status, error_body(violation.code, violation.message));
  outcome.violation = std::move(violation);
  return outcome;
}

// Returns the outcome that replaces the normal answer, or nullopt when the handler should go on.
// Handlers call it after their checks, so a faulty request is still refused while a fault is set,
// and before their own effects, so a faulted handshake opens no session.
std::optional<Outcome> Service::faulted(const std::string& endpoint) {
  Outcome outcome = reply(endpoint, 200, "");
  switch (fault_.kind) {
    case Fault::Kind::None:
    // A delay does not change the answer, so the handler goes on as usual and faults_applied_ is
    // not raised here.
    case Fault::Kind::Delay: return std::nullopt;
    case Fault::Kind::NeverAnswer: outcome.action = Outcome::Action::NeverAnswer; break;
    case Fault::Kind::CloseMidBody: outcome.action = Outcome::Action::CloseMidBody; break;
    case Fault::Kind::Status500:
      outcome.status = 500;
      outcome.body = error_body("internal", "the fault status-500 is set");
      break;
    case Fault::Kind::HugeContentLength: outcome.action = Outcome::Action::HugeContentLength; break;
    case Fault::Kind::CloseWithoutTcpClose:
      if (endpoint != kEvents) return std::nullopt;  // a fault of the streams; calls are answered
      // Status 101 marks the stream as accepted; the action then tells the transport to end it
      // differently from a normal upgrade.
      outcome.status = 101;
      outcome.action = Outcome::Action::CloseWithoutTcpClose;
      break;
    case Fault::Kind::RefuseStreams:
      if (endpoint != kEvents) return std::nullopt;
      outcome.status = 503;
      outcome.body = error_body("unavailable", "the fault refuse-streams is set");
      break;
  }
  // Reached only when an answer is really replaced. With refuse-streams set, a query returns
  // earlier and leaves the count alone.
  ++faults_applied_;
  return outcome;
}

Outcome Service::handshake(const Request& request) {
  const std::string endpoint(kHandshake);
  if (request.method != "POST") return refuse(endpoint, 405, {"bad-method", "the handshake is a POST"});
  // Checks run from the outside in: method, head, body text, then fields. The first failure
  // decides the code reported, so a request with several mistakes yields one violation.
  if (auto head = check_post_head(request.raw_head, kHandshake, request.body.size()); !head) {
    return refuse(endpoint, 400, std::move(head).error());
  }
  auto body = check_canonical_body(request.body);
  if (!body) return refuse(endpoint, 400, std::move(body).error());
  auto handshake = check_handshake(*body);
  if (!handshake) return refuse(endpoint, 400, std::move(handshake).error());
  // The message below spells out version 1, so it has to change together with kProtocolVersion.
  if (handshake->protocol_version != protocol::kProtocolVersion) {
    return refuse(endpoint, 400,
                  {"unsupported-protocol",
                   "protocolVersion " + std::to_string(handshake->protocol_version) + " was sent; only 1 is spoken"});
  }
  if (auto fault = faulted(endpoint)) return std::move(*fault);

  ++handshakes_;
  json::object response;
  response.emplace("protocolVersion", protocol::kProtocolVersion);
  response.emplace("serverVersion", kServerVersion);
  response.emplace("catalogRevision", "dev");
  response.emplace("clientId", handshake->client_id);
  // Each successful handshake asks for a session, and the client id stored with it is what query()
  // and events() later compare against.
  response.emplace("sessionId", state_.open_session(handshake->client_id));
  return reply_json(endpoint, response);
}

Outcome Service::query(const Request& request) {
  const std::string endpoint(kQuery);
  if (request.method != "POST") return refuse(endpoint, 405, {"bad-method", "a query is a POST"});
  if (auto head = check_post_head(request.raw_head, kQuery, request.body.size()); !head) {
    return refuse(endpoint, 400, std::move(head).error());
  }
  auto body = check_canonical_body(request.body);
  if (!body) return refuse(endpoint, 400, std::move(body).error());
  auto envelope = check_query_envelope(*body);
  if (!envelope) return refuse(endpoint, 400, std::move(envelope).error());
  if (envelope->protocol_version != protocol::kProtocolVersion) {
    return refuse(endpoint, 400,
                  {"unsupported-protocol",
                   "protocolVersion " + std::to_string(envelope->protocol_version) + " was sent; only 1 is spoken"});
  }
  if (!envelope->session_id) {
    return refuse(endpoint, 400, {"missing-session", "a query must carry the sessionId of its handshake"});
  }
  // The session decides who the client is. The clientId in the envelope is only compared with it,
  // so a session cannot be used under another id.
  const std::string* client = state_.session_client(*envelope->session_id);
  if (client == nullptr) {
    // Not the client's fault: the session may have ended on this side.
    ++unknown_sessions_;
    return reply(
        endpoint, 401,
        error_body("unknown-session", "session \"" + *envelope->session_id + "\" is not known; make a new handshake"));
  }
  if (*client != envelope->client_id) {
    return refuse(endpoint, 400,
                  {"client-mismatch", "clientId \"" + envelope->client_id + "\" is not the one of session \"" +
                                          *envelope->session_id + "\" (\"" + *client + "\")"});
  }
  if (auto fault = faulted(endpoint)) return std::move(*fault);

  // Counted after the fault check, so queries_ holds answered queries only, keyed by their type.
  ++queries_[std::string(query_type(envelope->query))];
  json::object response;
  response.emplace("requestId", envelope->request_id);
  response.emplace("result", answer(envelope->query));
  return reply_json(endpoint, response);
}

// Reads state_ without changing it, and gives each query type its own result shape.
json::value Service::answer(const FileManagerQuery& query) const {
  json::object result;
  if (std::holds_alternative<RootsQuery>(query)) {
    json::array vaults;
    for (const OpenVault& vault : state_.vaults()) {
      json::object root;
      root.emplace("vaultInstanceId", vault.instance_id);
      root.emplace("root", vault.root);
      vaults.emplace_back(std::move(root));
    }
    result.emplace("vaults", std::move(vaults));
  } else if (const auto* badges = std::get_if<BadgesQuery>(&query)) {
    json::array entries;
    // One entry per requested path, in the order asked. A repeated path is repeated in the answer,
    // and a path without a badge gets null.
    for (const std::string& path : badges->paths) {
      json::object entry;
      entry.emplace("path", path);
      entry.emplace("badge", badge_value(state_.badge(path)));
      entries.emplace_back(std::move(entry));
    }
    result.emplace("entries", std::move(entries));
  } else {
    // Whatever is neither of the types above is taken to be a FolderQuery; std::get throws
    // std::bad_variant_access for another alternative, so a new query type needs its own branch
    // before this.
    result.emplace("vault", state_.is_vault_root(std::get<FolderQuery>(query).path));
  }
  return result;
}

Outcome Service::events(const Request& request) {
  const std::string endpoint(kEvents);
  if (!request.websocket_upgrade) {
    return refuse(endpoint, 400,
                  {"not-websocket", "the event stream is a WebSocket: GET with an upgrade to websocket"});
  }
  auto target = check_event_target(request.target);
  if (!target) return refuse(endpoint, 400, std::move(target).error());
  // An exact match: a host value of "localhost:8080" is refused too.
  if (request.host != "localhost") {
    return refuse(
        endpoint, 400,
        {"header-fields", "the event stream's Host must be \"localhost\", not \"" + std::string(request.host) + "\""});
  }
  const std::string* client = state_.session_client(target->session_id);
  if (client == nullptr) {
    ++unknown_sessions_;
    return reply(
        endpoint, 401,
        error_body("unknown-session", "session \"" + target->session_id + "\" is not known; make a new handshake"));
  }
  if (*client != target->client_id) {
    return refuse(endpoint, 400,
                  {"client-mismatch",
                   "clientId \"" + target->client_id + "\" is not the one of session \"" + target->session_id + "\""});
  }
  // Checked after the session and client, so a stale vault identifier is reported only to a client
  // whose session is in order.
  if (state_.vault_by_instance(target->vault_instance_id) == nullptr) {
    // The vault may have closed or moved since the client last asked for the roots.
    return reply(
        endpoint, 404,
        error_body("unknown-vault", "no open vault has the instance identifier \"" + target->vault_instance_id + "\""));
  }
  if (auto fault = faulted(endpoint)) {
    // faulted() knows only the endpoint, so the vault is filled in here, for the faults that open
    // a stream as well as those that refuse it.
    fault->vault_instance_id = target->vault_instance_id;
    return std::move(*fault);
  }

  // Counts upgrades granted here, before the transport carries them out. Streams replaced by a
  // fault are not included.
  ++streams_opened_;
  Outcome outcome = reply(endpoint, 101, "");
  outcome.action = Outcome::Action::Upgrade;
  outcome.vault_instance_id = target->vault_instance_id;
  return outcome;
}

// Control calls for whoever drives the service. Their errors go through reply() or bad_request(),
// so they never show up among the client's violations.
Outcome Service::dev(std::string_view path, const Request& request) {
  const std::string endpoint(path);
  const bool get = path == "/dev/stats";
  if (request.method != (get ? "GET" : "POST")) {
    return reply(endpoint, 405, error_body("method-not-allowed", endpoint + " takes " + (get ? "GET" : "POST")));
  }
  if (get) return reply_json(endpoint, stats());
  // Handled before the body is parsed, so this call works with an empty body.
  if (path == "/dev/restart-session") {
    json::object response;
    response.emplace("forgotten", state_.forget_sessions());
    return reply_json(endpoint, response);
  }
  auto body = protocol::read_json(request.body, protocol::Duplicates::Reject);
  if (!body) return bad_request(endpoint, "the body is not JSON: " + body.error());
  // The handlers below call as_object() without a check of their own and rely on this one.
  if (!body->is_object()) return bad_request(endpoint, "the body must be a JSON object");
  if (path == "/dev/badge") return dev_badge(*body);
  if (path == "/dev/vaults") return dev_vaults(*body);
  if (path == "/dev/fault") return dev_fault(*body);
  // The last listed path needs no test. A new /dev path added to kEndpoints needs its own branch
  // above, or its requests land here.
  return dev_frame(*body);
}

Outcome Service::dev_badge(const json::value& body) {
  const std::string endpoint = "/dev/badge";
  const json::object& object = body.as_object();
  const json::value* path = object.if_contains("path");
  if (path == nullptr || !path->is_string() || !path->as_string().starts_with('/')) {
    return bad_request(endpoint, "\"path\" must be an absolute path");
  }
  std::optional<Badge> badge;
  // A missing "badge" and an explicit null mean the same: remove the badge. Any other value that
  // is not a known badge name is an error, and state_ is still unchanged at that point.
  if (const json::value* name = object.if_contains("badge"); name != nullptr && !name->is_null()) {
    badge = name->is_string() ? badge_from_text(name->as_string()) : std::nullopt;
    if (!badge) return bad_request(endpoint, "\"badge\" must be \"conflict\", \"unsaved\" or null");
  }
  const std::string where(path->as_string());
  // The old badge is kept for the frame's "before". The badge is stored even when no open vault
  // contains the path; then no frame is sent and "delivered" is 0.
  const std::optional<Badge> before = state_.set_badge(where, badge);

  json::object response;
  response.emplace("path", where);
  response.emplace("badge", badge_value(badge));
  std::size_t delivered = 0;
  if (const OpenVault* vault = state_.vault_containing(where)) {
    // A frame goes out even if the badge did not change, and building it uses up a cursor even if
    // no stream is there to receive it.
    delivered = hub_.push(vault->instance_id, badge_frame(*vault, where, before, badge));
    frames_pushed_ += delivered;
    response.emplace("vaultInstanceId", vault->instance_id);
  } else {
    response.emplace("vaultInstanceId", nullptr);
  }
  response.emplace("delivered", delivered);
  return reply_json(endpoint, response);
}

std::string Service::badge_frame(const OpenVault& vault, std::string_view path, std::optional<Badge> before,
                                 std::optional<Badge> after) {
  // Taken once and used for both "factGeneration" and "cursor", because a second call would
  // advance it again.
  const std::uint64_t cursor = state_.next_cursor();
  json::object target;
  target.emplace("kind", "path");
  target.emplace("id", path);
  json::object change;
  change.emplace("target", std::move(target));
  change.emplace("kind", "badge");
  // A side without a badge is left out rather than set to null: a first "conflict" carries only
  // "after", and removing it carries only "before".
  if (before) change.emplace("before", to_text(*before));
  if (after) change.emplace("after", to_text(*after));
  change.emplace("facets", json::array{"badge"});
  change.emplace("sources", json::array{"dev-service"});
  change.emplace("factGeneration", cursor);
  json::object frame;
  frame.emplace("type", "changes");
  frame.emplace("protocolVersion", protocol::kProtocolVersion);
  frame.emplace("vaultInstanceId", vault.instance_id);
  frame.emplace("generation", state_.generation());
  frame.emplace("cursor", cursor);
  json::array changes;
  changes.emplace_back(std::move(change));
  frame.emplace("changes", std::move(changes));
  frame.emplace("progress", json::array());
  return protocol::json_stringify(frame);
}

Outcome Service::dev_vaults(const json::value& body) {
  const std::string endpoint = "/dev/vaults";
  const json::value* list = body.as_object().if_contains("vaults");
  if (list == nullptr || !list->is_array())
    return bad_request(endpoint, "\"vaults\" must be an array of {\"id\",\"root\"}");
  // All entries are collected and validated before set_vaults, so a bad third entry leaves the
  // current vaults and their streams as they were.
  std::vector<VaultSpec> specs;
  for (const json::value& entry : list->as_array()) {
    const json::object* object = entry.if_object();
    const json::value* id = object ? object->if_contains("id") : nullptr;
    const json::value* root = object ? object->if_contains("root") : nullptr;
    if (id == nullptr || root == nullptr || !id->is_string() || !root->is_string()) {
      return bad_request(endpoint, "each vault must be an object with the strings \"id\" and \"root\"");
    }
    specs.push_back(VaultSpec{std::string(id->as_string()), std::string(root->as_string())});
  }
  if (auto valid = validate_vaults(specs); !valid) return bad_request(endpoint, valid.error());

  const std::vector<std::string> ended = state_.set_vaults(specs);
  // state_ already holds the new list when the streams are told to close, so a client that
  // reconnects at once is checked against the new vaults.
  for (const std::string& instance_id : ended) hub_.close(instance_id);
  json::array vaults;
  for (const OpenVault& vault : state_.vaults()) {
    json::object entry;
    entry.emplace("id", vault.id);
    entry.emplace("root", vault.root);
    entry.emplace("vaultInstanceId", vault.instance_id);
    vaults.emplace_back(std::move(entry));
  }
  json::array closed;
  for (const std::string& instance_id : ended) closed.emplace_back(instance_id);
  json::object response;
  response.emplace("vaults", std::move(vaults));
  response.emplace("closed", std::move(closed));
  return reply_json(endpoint, response);
}

Outcome Service::dev_fault(const json::value& body) {
  const std::string endpoint = "/dev/fault";
  const json::value* fault = body.as_object().if_contains("fault");
  // Leaving "fault" out is an error, while null clears it, so an empty object cannot reset the
  // fault by accident.
  if (fault == nullptr) return bad_request(endpoint, "the body needs \"fault\": a fault text or null");
  if (fault->is_null()) {
    fault_ = Fault{};
  } else if (fault->is_string()) {
    auto parsed = parse_fault(fault->as_string());
    // Returns before fault_ is assigned, so a text that does not parse keeps the earlier fault in
    // force.
    if (!parsed) return bad_request(endpoint, parsed.error());
    fault_ = *parsed;
    // This fault also acts at once on streams already open: if the hub reports 2, faults_applied_
    // rises by 2. It then stays set for later streams through faulted().
    if (fault_.kind == Fault::Kind::CloseWithoutTcpClose) faults_applied_ += hub_.close_without_tcp_close();
  } else {
    return bad_request(endpoint, "\"fault\" must be a string or null");
  }
  json::object response;
  response.emplace("fault", to_text(fault_));
  return reply_json(endpoint, response);
}

Outcome Service::dev_frame(const json::value& body) {
  const std::string endpoint = "/dev/frame";
  const json::object& object = body.as_object();
  const json::value* instance = object.if_contains("vaultInstanceId");
  const json::value* frame = object.if_contains("frame");
  const json::value* text = object.if_contains("text");
  // The comparison is true when both or neither of "frame" and "text" are given, so exactly one is
  // required. A "frame" of null counts as given, because if_contains returns a pointer to the null
  // value.
  if (instance == nullptr || !instance->is_string() || (frame == nullptr) == (text == nullptr) ||
      (text != nullptr && !text->is_string())) {
    return bad_request(endpoint,
                       "the body needs \"vaultInstanceId\" and either \"frame\" (any JSON value) or "
                       "\"text\" (a string sent as it is)");
  }
  // "text" goes out unparsed, so a test can send a message that is not JSON at all. Neither form
  // draws a cursor or checks that the instance is an open vault.
  const std::string message = frame != nullptr ? protocol::json_stringify(*frame) : std::string(text->as_string());
  const std::size_t delivered = hub_.push(instance->as_string(), message);
  frames_pushed_ += delivered;
  json::object response;
  response.emplace("delivered", delivered);
  return reply_json(endpoint, response);
}

// handle() counts before it routes, so the answer includes the request that asked for it: a first
// call to /dev/stats reports itself as 1.
json::value Service::stats() const {
  json::object requests;
  for (const auto& [endpoint, count] : requests_) requests.emplace(endpoint, count);
  json::object by_type;
  for (const auto& [type, count] : queries_) by_type.emplace(type, count);
  // The total is derived from the per-type counts, so the two cannot disagree: 3 of one type and 2
  // of another give 5. The 64-bit start value keeps the sum from being done in int.
  const std::uint64_t queries =
      std::accumulate(queries_.begin(), queries_.end(), std::uint64_t{0},
                      [](std::uint64_t sum, const auto& entry) { return sum + entry.second; });
  json::array recent;
  // Oldest first, as refuse() appends at the back and drops from the front.
  for (const auto& [endpoint, violation] : recent_violations_) {
    json::object entry;
    entry.emplace("endpoint", endpoint);
    entry.emplace("code", violation.code);
    entry.emplace("message", violation.message);
    recent.emplace_back(std::move(entry));
  }
  json::object stats;
  stats.emplace("requests", std::move(requests));
  stats.emplace("handshakes", handshakes_);
  stats.emplace("queries", queries);
  stats.emplace("queriesByType", std::move(by_type));
  stats.emplace("streamsOpened", streams_opened_);
  stats.emplace("openStreams", hub_.open_streams());
  stats.emplace("framesPushed", frames_pushed_);
  stats.emplace("violations", violations_);
  stats.emplace("recentViolations", std::move(recent));
  stats.emplace("unauthorized", unauthorized_);
  stats.emplace("unknownSessions", unknown_sessions_);
  stats.emplace("sessions", state_.session_count());
  stats.emplace("fault", to_text(fault_));
  stats.emplace("faultsApplied", faults_applied_);
  return stats;
}

}  // namespace tarnwick::devservice

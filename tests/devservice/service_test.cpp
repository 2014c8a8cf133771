// The service's answers, read back with the extension's own readers, and what the
// control endpoints change and push.

#include "core/service.hpp"

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include "protocol/base.hpp"
#include "protocol/codec.hpp"
#include "protocol/execution.hpp"
#include "protocol/frames.hpp"
#include "protocol/json_reader.hpp"

namespace tarnwick::devservice {
namespace service_test {

namespace json = boost::json;
using protocol::json_stringify;

// Passes requests straight to Service::handle(), without sockets, and checks the returned Outcome,
// the counters and what reaches the stream hub. The fixture's send() builds a request from texts
// it keeps in members; post(), query() and handshake() are layers on top of it, and a query needs
// the session id a handshake returned. FakeHub stands in for the open streams: tests set its
// stream counts and then read what was pushed or closed. The service and its counters live for one
// test, so exact totals depend on the calls made earlier in that test.
constexpr std::string_view kToken = "s3cret";

// Both an input and a record. A test fills `open` to say how many streams an instance has, and the
// service's calls are noted in the other fields; close() and close_without_tcp_close() also empty
// `open`, so later counts reflect them.
class FakeHub : public StreamHub {
 public:
  std::size_t push(std::string_view id, const std::string& frame) override {
    pushed.emplace_back(std::string(id), frame);
    // An instance without an entry gets one with the value 0, so the push is recorded and reported
    // as delivered to nobody. The added zero does not change the sum in open_streams().
    return open[std::string(id)];
  }
  void close(std::string_view id) override {
    // The id is recorded even when no stream was open for it, so `closed` lists what the service
    // asked for and not what had an effect.
    closed.emplace_back(id);
    open.erase(std::string(id));
  }
  std::size_t close_without_tcp_close() override {
    // The sum must be taken before the map is cleared, since it is both the return value and what
    // is added to `silenced`.
    const std::size_t count = open_streams();
    silenced += count;
    open.clear();
    return count;
  }
  std::size_t open_streams() const override {
    std::size_t count = 0;
    for (const auto& [id, n] : open) count += n;
    return count;
  }

  std::map<std::string, std::size_t> open;  // vault instance -> streams
  std::vector<std::pair<std::string, std::string>> pushed;
  std::vector<std::string> closed;
  std::size_t silenced = 0;  // streams sent a Close without a TCP close
};

// The head the extension writes for a POST: the five fields, lower case, in order.
std::string post_head(std::string_view path, std::size_t size) {
  // The stated length has to match the body that goes with it, which is why send() computes it
  // from the stored text.
  return "POST " + std::string(path) + " HTTP/1.1\r\nhost: 127.0.0.1\r\nauthorization: Bearer " + std::string(kToken) +
         "\r\nconnection: close\r\ncontent-length: " + std::to_string(size) +
         "\r\ncontent-type: application/json\r\n\r\n";
}

// Duplicate keys are rejected here, so an answer that names a key twice fails the test. After a
// failure the caller gets a JSON null and the test goes on.
json::value read(std::string_view text) {
  auto value = protocol::read_json(text, protocol::Duplicates::Reject);
  EXPECT_TRUE(value) << text;
  return value ? *value : json::value();
}

class ServiceTest : public ::testing::Test {
 protected:
  static ServiceConfig config() {
    ServiceConfig config;
    config.token = std::string(kToken);
    config.nonce = "test";
    // The second root ends in a slash on purpose: the service is expected to report it as
    // /home/u/Work.
    config.vaults = {{"notes", "/home/u/Notes"}, {"work", "/home/u/Work/"}};
    config.badges = {{"/home/u/Notes/a.md", Badge::Conflict}, {"/home/u/Work/b.md", Badge::Unsaved}};
    return config;
  }

  // Sends `body` as the extension would, keeping the texts alive for the request.
  Outcome send(std::string_view method, std::string_view target, std::string body,
               std::string authorization = "Bearer " + std::string(kToken), std::string host = "127.0.0.1",
               bool upgrade = false) {
    // The texts go into members because the request refers to them and does not own them. The next
    // send() overwrites them.
    body_ = std::move(body);
    // The query string is cut off here, while target_ keeps it. This head is written as a POST
    // with the right token and host whatever the arguments say; the varied method, authorization
    // and host reach the service through their own fields of the request, and the tests expect it
    // to judge by those.
    head_ = post_head(target.substr(0, target.find('?')), body_.size());
    target_ = std::string(target);
    authorization_ = std::move(authorization);
    host_ = std::move(host);
    return service_.handle(Request{method, target_, head_, authorization_, host_, body_, upgrade});
  }
  // For bodies that should be in canonical form, since json_stringify() writes them without extra
  // spaces. A test of malformed or spaced text has to use send() with the raw string.
  Outcome post(std::string_view path, const json::value& body) { return send("POST", path, json_stringify(body)); }

  std::string handshake(const std::string& client_id) {
    const Outcome outcome =
        post("/v1/handshake",
             protocol::to_json(protocol::HandshakeRequest{1, client_id, protocol::ClientRole::Desktop, "finder"}));
    EXPECT_EQ(outcome.status, 200U) << outcome.body;
    auto response = protocol::HandshakeResponse::read(outcome.body);
    EXPECT_TRUE(response) << response.error();
    // An unreadable answer gives an empty session id, so the queries that follow fail as well
    // instead of crashing the test.
    if (!response) return {};
    EXPECT_EQ(response->protocol_version, 1U);
    EXPECT_EQ(response->client_id, client_id);
    return response->session_id;
  }

  Outcome query(const std::string& client_id, std::optional<std::string> session_id, json::value query_value) {
    // The session id is optional so that a test can leave it out altogether. The request id is a
    // fixed text, which result_of() expects to find echoed in the answer.
    protocol::QueryEnvelope envelope;
    envelope.request_id = "req-1";
    envelope.client_id = client_id;
    envelope.session_id = std::move(session_id);
    envelope.consumer_id = "finder";
    envelope.query = std::move(query_value);
    return post("/v1/query", protocol::to_json(envelope));
  }

  json::value result_of(const Outcome& outcome) {
    EXPECT_EQ(outcome.status, 200U) << outcome.body;
    auto response = protocol::QueryResponse::read(outcome.body);
    EXPECT_TRUE(response) << response.error();
    // An answer without a result becomes a JSON null, which the caller's decoder is left to judge;
    // the failures recorded above still mark the test as failed.
    if (!response || !response->result) return {};
    EXPECT_EQ(response->request_id, "req-1");
    return std::move(*response->result);
  }

  static protocol::WireError error_of(const Outcome& outcome) {
    auto body = protocol::WireErrorBody::read(outcome.body);
    EXPECT_TRUE(body) << outcome.body;
    return body ? body->error : protocol::WireError{};
  }

  // Asks the service object directly and not through handle(), so looking at a counter does not
  // change the request counts.
  std::uint64_t stat(std::string_view key) { return service_.stats().as_object().at(key).to_number<std::uint64_t>(); }

  FakeHub hub_;
  // Built after hub_ and destroyed before it, because the service keeps using the hub it is given.
  // Swapping the two members would hand it an object that does not exist yet.
  Service service_{config(), hub_};
  std::string body_, head_, target_, authorization_, host_;
};

TEST_F(ServiceTest, AnswersTheThreeQueriesOfAHandshakenClient) {
  const std::string session = handshake("finder-1");

  auto roots =
      protocol::decode_roots_result(result_of(query("finder-1", session, read(R"({"type":"fileManager.roots"})"))));
  ASSERT_TRUE(roots) << roots.error();
  ASSERT_EQ(roots->vaults.size(), 2U);
  EXPECT_EQ(roots->vaults[0], (protocol::FileManagerRoot{"notes-1", "/home/u/Notes"}));
  EXPECT_EQ(roots->vaults[1], (protocol::FileManagerRoot{"work-1", "/home/u/Work"}));

  // The paths are asked in an order unlike that of the configuration, and with an unknown one in
  // the middle, to show that entries follow the question and that no path is dropped.
  auto badges = protocol::decode_badges_result(result_of(query(
      "finder-1", session,
      read(
          R"({"type":"fileManager.badges","paths":["/home/u/Work/b.md","/home/u/Notes/none.md","/home/u/Notes/a.md"]})"))));
  ASSERT_TRUE(badges) << badges.error();
  ASSERT_EQ(badges->entries.size(), 3U);
  EXPECT_EQ(badges->entries[0].path, "/home/u/Work/b.md");
  EXPECT_EQ(badges->entries[0].badge, protocol::FileManagerBadge::Unsaved);
  EXPECT_EQ(badges->entries[1].badge, std::nullopt);
  EXPECT_EQ(badges->entries[2].badge, protocol::FileManagerBadge::Conflict);

  // Only the root itself counts as a vault, with or without its trailing slash. A folder inside it
  // and the folder above it both give false.
  for (const auto& [path, vault] : {std::pair{"/home/u/Work/", true}, std::pair{"/home/u/Work", true},
                                    std::pair{"/home/u/Work/sub", false}, std::pair{"/home/u", false}}) {
    auto folder = protocol::decode_folder_result(result_of(
        query("finder-1", session, read(R"({"type":"fileManager.folder","path":")" + std::string(path) + "\"}"))));
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(folder->vault, vault) << path;
  }
  EXPECT_EQ(stat("violations"), 0U);
  // One roots query, one badges query and four folder queries.
  EXPECT_EQ(stat("queries"), 6U);
  EXPECT_EQ(stat("handshakes"), 1U);
}

TEST_F(ServiceTest, RefusesAWrongTokenOnEveryEndpointWithoutCountingAViolation) {
  // The near misses are chosen with care: a prefix of the token, the token with one character
  // more, a lower-case scheme and a missing scheme. A comparison that stopped at the shorter
  // length would let some of them through.
  for (const std::string authorization :
       {"", "Bearer wrong", "Bearer s3cre", "Bearer s3cret2", "bearer s3cret", "s3cret"}) {
    // Even an unknown endpoint gives 401 and not 404, so the token is checked before the path is
    // looked up.
    for (const std::string target : {"/v1/handshake", "/v1/query", "/dev/stats", "/dev/badge", "/nowhere"}) {
      const Outcome outcome = send("POST", target, "{}", authorization);
      EXPECT_EQ(outcome.status, 401U) << target << " " << authorization;
      EXPECT_EQ(error_of(outcome).code, "unauthorized");
    }
  }
  EXPECT_EQ(stat("violations"), 0U);
  // Six authorization values times five targets.
  EXPECT_EQ(stat("unauthorized"), 30U);
}

TEST_F(ServiceTest, AnswersViolationsWithA4xxErrorBodyNamingThemAndCountsThem) {
  const std::string session = handshake("finder-1");
  // The request is held as a function so that it is sent inside the loop, when the counter can be
  // checked around it. std::function is needed because some of the lambdas capture the session id.
  struct Case {
    const char* name;
    std::function<Outcome()> send;
    unsigned status;
    const char* code;
  };
  const std::vector<Case> cases{
      {"version 2",
       [&] { return post("/v1/handshake", read(R"({"protocolVersion":2,"clientId":"c","role":"desktop"})")); }, 400,
       "unsupported-protocol"},
      {"spaced body",
       [&] { return send("POST", "/v1/handshake", R"({"protocolVersion":1, "clientId":"c","role":"desktop"})"); }, 400,
       "non-canonical-body"},
      {"no session", [&] { return query("finder-1", std::nullopt, read(R"({"type":"fileManager.roots"})")); }, 400,
       "missing-session"},
      {"other client", [&] { return query("finder-2", session, read(R"({"type":"fileManager.roots"})")); }, 400,
       "client-mismatch"},
      {"GET query", [&] { return send("GET", "/v1/query", ""); }, 405, "bad-method"},
      {"unknown endpoint", [&] { return send("POST", "/v1/other", "{}"); }, 404, "unknown-endpoint"},
      {"events without upgrade",
       [&] {
         return send("GET", "/v1/events?clientId=finder-1&sessionId=" + session + "&vaultInstanceId=notes-1", "");
       },
       400, "not-websocket"},
  };
  std::uint64_t expected = 0;
  for (const Case& c : cases) {
    const Outcome outcome = c.send();
    EXPECT_EQ(outcome.status, c.status) << c.name;
    EXPECT_EQ(error_of(outcome).code, c.code) << c.name;
    ASSERT_TRUE(outcome.violation) << c.name;
    EXPECT_EQ(outcome.violation->code, c.code);
    // Rises by exactly one per case, from 1 to 7, so a request counted twice or not at all is
    // caught at the case that caused it.
    EXPECT_EQ(stat("violations"), ++expected) << c.name;
  }
  const json::value stats = service_.stats();
  const json::array& recent = stats.as_object().at("recentViolations").as_array();
  // The list still holds all seven at this size, with the newest last.
  ASSERT_EQ(recent.size(), cases.size());
  EXPECT_EQ(recent.back().as_object().at("code"), "not-websocket");
}

TEST_F(ServiceTest, ForgottenSessionsAreRefusedUntilTheNextHandshake) {
  const std::string session = handshake("finder-1");
  const Outcome restart = send("POST", "/dev/restart-session", "");
  EXPECT_EQ(restart.status, 200U);
  EXPECT_EQ(read(restart.body).as_object().at("forgotten"), 1);

  const Outcome stale = query("finder-1", session, read(R"({"type":"fileManager.roots"})"));
  // The same status as for a wrong token; the error code is what tells a client that a new
  // handshake will help.
  EXPECT_EQ(stale.status, 401U);
  EXPECT_EQ(error_of(stale).code, "unknown-session");
  EXPECT_FALSE(stale.violation);  // the client could not have known

  const std::string fresh = handshake("finder-1");
  EXPECT_NE(fresh, session);
  EXPECT_TRUE(
      protocol::decode_roots_result(result_of(query("finder-1", fresh, read(R"({"type":"fileManager.roots"})")))));
  EXPECT_EQ(stat("unknownSessions"), 1U);
  // The forgotten session is no longer counted, which leaves just the one from the second
  // handshake.
  EXPECT_EQ(stat("sessions"), 1U);
}

TEST_F(ServiceTest, AdmitsAnEventStreamOnlyForALiveSessionAndOpenVault) {
  const std::string session = handshake("finder-1");
  // The defaults describe a correct upgrade: right token, host "localhost" and the upgrade flag
  // set. Each later call departs from that in one point.
  auto events = [&](const std::string& target, std::string host = "localhost") {
    return send("GET", target, "", "Bearer " + std::string(kToken), std::move(host), true);
  };
  const std::string base = "/v1/events?clientId=finder-1&sessionId=" + session + "&vaultInstanceId=";

  const Outcome admitted = events(base + "notes-1");
  EXPECT_EQ(admitted.action, Outcome::Action::Upgrade);
  EXPECT_EQ(admitted.vault_instance_id, "notes-1");

  EXPECT_EQ(events(base + "notes-2").status, 404U);  // no such instance: not the client's fault
  EXPECT_EQ(events(base + "notes-1", "127.0.0.1").status, 400U);
  EXPECT_EQ(events("/v1/events?clientId=finder-2&sessionId=" + session + "&vaultInstanceId=notes-1").status, 400U);
  EXPECT_EQ(events("/v1/events?clientId=finder-1&sessionId=gone&vaultInstanceId=notes-1").status, 401U);
  EXPECT_EQ(send("GET", base + "notes-1", "", "Bearer nope", "localhost", true).status, 401U);
  // The wrong host and the foreign client id. A missing instance, an unknown session and a wrong
  // token are refused without being counted here.
  EXPECT_EQ(stat("violations"), 2U);
  // Refused attempts do not count as opened streams; only the first call was admitted.
  EXPECT_EQ(stat("streamsOpened"), 1U);
}

TEST_F(ServiceTest, ABadgeChangePushesOneChangesFrameToItsVaultsStreams) {
  hub_.open["notes-1"] = 2;
  auto set = [&](std::string_view body) { return send("POST", "/dev/badge", std::string(body)); };

  const Outcome first = set(R"({"path":"/home/u/Notes/sub/c.md","badge":"unsaved"})");
  ASSERT_EQ(first.status, 200U) << first.body;
  EXPECT_EQ(first.body,
            R"({"path":"/home/u/Notes/sub/c.md","badge":"unsaved","vaultInstanceId":"notes-1","delivered":2})");
  // A null badge clears the entry and is a change like any other, so it pushes a frame of its own.
  const Outcome second = set(R"({"path":"/home/u/Notes/sub/c.md","badge":null})");
  EXPECT_EQ(read(second.body).as_object().at("badge"), nullptr);
  // A path outside both vaults has no instance to notify: nothing is pushed, but the badge is
  // stored all the same, as the query further down shows.
  EXPECT_EQ(set(R"({"path":"/elsewhere/d.md","badge":"conflict"})").body,
            R"({"path":"/elsewhere/d.md","badge":"conflict","vaultInstanceId":null,"delivered":0})");

  ASSERT_EQ(hub_.pushed.size(), 2U);
  // Starting from 0 with a strict comparison requires the first cursor to be at least 1 and the
  // second to be larger than the first.
  std::uint64_t last_cursor = 0;
  for (const auto& [instance, text] : hub_.pushed) {
    EXPECT_EQ(instance, "notes-1");
    EXPECT_EQ(json_stringify(read(text)), text);  // frames are canonical text too
    auto frame = protocol::decode_frame(read(text));
    ASSERT_TRUE(frame) << frame.error();
    const auto* changes = std::get_if<protocol::Changes>(&*frame);
    ASSERT_NE(changes, nullptr);
    EXPECT_EQ(changes->protocol_version, 1U);
    EXPECT_EQ(changes->vault_instance_id, "notes-1");
    EXPECT_GT(changes->cursor, last_cursor);
    last_cursor = changes->cursor;
    ASSERT_EQ(changes->changes.size(), 1U);
    EXPECT_EQ(changes->changes[0].target.id, "/home/u/Notes/sub/c.md");
    EXPECT_TRUE(changes->progress.empty());
  }

  const std::string session = handshake("finder-1");
  auto badges = protocol::decode_badges_result(
      result_of(query("finder-1", session,
                      read(R"({"type":"fileManager.badges","paths":["/home/u/Notes/sub/c.md","/elsewhere/d.md"]})"))));
  ASSERT_TRUE(badges);
  EXPECT_EQ(badges->entries[0].badge, std::nullopt);
  EXPECT_EQ(badges->entries[1].badge, protocol::FileManagerBadge::Conflict);

  // In turn: no path, a relative path, a badge in the wrong case, JSON that is not an object, and
  // text that is not JSON.
  for (const char* bad : {R"({"badge":"unsaved"})", R"({"path":"rel","badge":"unsaved"})",
                          R"({"path":"/a","badge":"Unsaved"})", "[]", "nope"}) {
    EXPECT_EQ(set(bad).status, 400U) << bad;
  }
}

TEST_F(ServiceTest, MovingAVaultRenewsItsInstanceAndClosesItsStreams) {
  hub_.open["notes-1"] = 1;
  hub_.open["work-1"] = 1;
  // The list replaces the whole set of vaults. "notes" keeps its root, so it stays notes-1 and its
  // stream is left alone; "work" gets a new root, so work-1 is closed and work-2 takes its place.
  const Outcome moved = send("POST", "/dev/vaults",
                             R"({"vaults":[{"id":"notes","root":"/home/u/Notes"},{"id":"work","root":"/mnt/Work"}]})");
  ASSERT_EQ(moved.status, 200U) << moved.body;
  EXPECT_EQ(moved.body, R"({"vaults":[{"id":"notes","root":"/home/u/Notes","vaultInstanceId":"notes-1"},)"
                        R"({"id":"work","root":"/mnt/Work","vaultInstanceId":"work-2"}],"closed":["work-1"]})");
  EXPECT_EQ(hub_.closed, std::vector<std::string>{"work-1"});

  const std::string session = handshake("finder-1");
  auto roots =
      protocol::decode_roots_result(result_of(query("finder-1", session, read(R"({"type":"fileManager.roots"})"))));
  ASSERT_TRUE(roots);
  EXPECT_EQ(roots->vaults[1], (protocol::FileManagerRoot{"work-2", "/mnt/Work"}));

  // An empty list is valid and closes everything. work-2 is named although no stream was open for
  // it, because the answer lists the instances that ended.
  EXPECT_EQ(send("POST", "/dev/vaults", R"({"vaults":[]})").body, R"({"vaults":[],"closed":["notes-1","work-2"]})");
  // A relative root, an id given twice, an object where an array belongs, and an entry without a
  // root.
  for (const char* bad :
       {R"({"vaults":[{"id":"a","root":"rel"}]})", R"({"vaults":[{"id":"a","root":"/a"},{"id":"a","root":"/b"}]})",
        R"({"vaults":{}})", R"({"vaults":[{"id":"a"}]})"}) {
    EXPECT_EQ(send("POST", "/dev/vaults", bad).status, 400U) << bad;
  }
}

TEST_F(ServiceTest, FaultsReplaceTheAnswersOfWellFormedRequestsOnly) {
  const std::string session = handshake("finder-1");
  struct Case {
    const char* fault;
    Outcome::Action action;
    unsigned status;
  };
  // The status remains 200 for the faults that spoil delivery: the outcome carries the normal
  // answer, and its action tells the server how to mishandle it. Only status-500 replaces the
  // answer itself.
  const Case cases[] = {
      {R"({"fault":"status-500"})", Outcome::Action::Reply, 500},
      {R"({"fault":"never-answer"})", Outcome::Action::NeverAnswer, 200},
      {R"({"fault":"close-mid-body"})", Outcome::Action::CloseMidBody, 200},
      {R"({"fault":"huge-content-length"})", Outcome::Action::HugeContentLength, 200},
      {R"({"fault":"close-without-tcp-close"})", Outcome::Action::Reply, 200},  // a fault of the streams only
      {R"({"fault":"refuse-streams"})", Outcome::Action::Reply, 200},           // likewise
      {R"({"fault":"delay=5"})", Outcome::Action::Reply, 200},  // the server waits; the answer is normal
      {R"({"fault":null})", Outcome::Action::Reply, 200},
  };
  for (const Case& c : cases) {
    // From the second round on this is sent while the previous fault is still in force, so it also
    // shows that a fault can be changed or cleared from under itself.
    ASSERT_EQ(send("POST", "/dev/fault", c.fault).status, 200U) << c.fault;
    const Outcome outcome = query("finder-1", session, read(R"({"type":"fileManager.roots"})"));
    EXPECT_EQ(outcome.action, c.action) << c.fault;
    EXPECT_EQ(outcome.status, c.status) << c.fault;
    if (c.status == 500) {
      EXPECT_EQ(error_of(outcome).code, "internal");
    }
    // Control requests never fault.
    EXPECT_EQ(send("GET", "/dev/stats", "").status, 200U);
  }
  EXPECT_EQ(send("POST", "/dev/fault", R"({"fault":"status-500"})").status, 200U);
  EXPECT_EQ(query("finder-2", session, read(R"({"type":"fileManager.roots"})")).status, 400U);  // the violation wins
  EXPECT_EQ(send("POST", "/dev/fault", R"({"fault":"sometimes"})").status, 400U);
  // The status-500, never-answer, close-mid-body and huge-content-length queries. The delay is not
  // counted, nor are the stream faults, which did not touch a query, nor the violating request,
  // which kept its own answer.
  EXPECT_EQ(stat("faultsApplied"), 4U);
}

// The streams open when the fault is set are sent their Close at once; a stream
// opened while it is set is accepted and sent its Close; other faults leave the
// open streams alone.
TEST_F(ServiceTest, CloseWithoutTcpCloseReachesOpenAndNewStreams) {
  const std::string session = handshake("finder-1");
  const std::string target = "/v1/events?clientId=finder-1&sessionId=" + session + "&vaultInstanceId=notes-1";
  hub_.open["notes-1"] = 2;
  hub_.open["work-1"] = 1;

  // Set first as a control: a fault meant for calls must not reach the hub.
  ASSERT_EQ(send("POST", "/dev/fault", R"({"fault":"status-500"})").status, 200U);
  EXPECT_EQ(hub_.silenced, 0U);
  const Outcome set = send("POST", "/dev/fault", R"({"fault":"close-without-tcp-close"})");
  ASSERT_EQ(set.status, 200U);
  EXPECT_EQ(set.body, R"({"fault":"close-without-tcp-close"})");
  // Two streams of notes-1 and one of work-1; the fault is not limited to one vault.
  EXPECT_EQ(hub_.silenced, 3U);
  EXPECT_EQ(stat("openStreams"), 0U);

  const Outcome opened = send("GET", target, "", "Bearer " + std::string(kToken), "localhost", true);
  EXPECT_EQ(opened.action, Outcome::Action::CloseWithoutTcpClose);
  EXPECT_EQ(opened.status, 101U);
  EXPECT_EQ(opened.vault_instance_id, "notes-1");
  // The three streams closed when the fault was set, plus the one just opened under it.
  EXPECT_EQ(stat("faultsApplied"), 4U);
  // That stream was accepted with 101 but does not count as opened, unlike one that ends in a
  // plain upgrade.
  EXPECT_EQ(stat("streamsOpened"), 0U);

  ASSERT_EQ(send("POST", "/dev/fault", R"({"fault":null})").status, 200U);
  EXPECT_EQ(send("GET", target, "", "Bearer " + std::string(kToken), "localhost", true).action,
            Outcome::Action::Upgrade);
}

TEST_F(ServiceTest, RefuseStreamsRefusesNewStreamsOnly) {
  const std::string session = handshake("finder-1");
  const std::string target = "/v1/events?clientId=finder-1&sessionId=" + session + "&vaultInstanceId=notes-1";
  hub_.open["notes-1"] = 1;
  ASSERT_EQ(send("POST", "/dev/fault", R"({"fault":"refuse-streams"})").status, 200U);
  EXPECT_EQ(hub_.silenced, 0U) << "open streams stay";
  const Outcome refused = send("GET", target, "", "Bearer " + std::string(kToken), "localhost", true);
  EXPECT_EQ(refused.action, Outcome::Action::Reply);
  // The refusal is an ordinary reply with an error body, so the client sees a failed upgrade and
  // not a stream that closes. Calls go on working, as the query below shows.
  EXPECT_EQ(refused.status, 503U);
  EXPECT_EQ(error_of(refused).code, "unavailable");
  EXPECT_EQ(query("finder-1", session, read(R"({"type":"fileManager.roots"})")).status, 200U);
  ASSERT_EQ(send("POST", "/dev/fault", R"({"fault":null})").status, 200U);
  EXPECT_EQ(send("GET", target, "", "Bearer " + std::string(kToken), "localhost", true).action,
            Outcome::Action::Upgrade);
}

TEST_F(ServiceTest, FramePushesAnyTextToAVaultsStreams) {
  hub_.open["work-1"] = 1;
  // A "frame" value is written out as JSON with its keys in the order given, whereas "text" is
  // passed on untouched, even if it is not JSON. That lets a test send a client something
  // malformed; a body with neither is refused.
  EXPECT_EQ(
      send("POST", "/dev/frame", R"({"vaultInstanceId":"work-1","frame":{"type":"Event","protocolVersion":1}})").body,
      R"({"delivered":1})");
  EXPECT_EQ(send("POST", "/dev/frame", R"({"vaultInstanceId":"work-1","text":"not json"})").body, R"({"delivered":1})");
  ASSERT_EQ(hub_.pushed.size(), 2U);
  EXPECT_EQ(hub_.pushed[0].second, R"({"type":"Event","protocolVersion":1})");
  EXPECT_EQ(hub_.pushed[1].second, "not json");
  EXPECT_EQ(send("POST", "/dev/frame", R"({"vaultInstanceId":"work-1"})").status, 400U);
}

TEST_F(ServiceTest, CountsRequestsPerEndpoint) {
  (void)send("POST", "/dev/restart-session", "");
  (void)send("POST", "/dev/restart-session", "");
  (void)send("GET", "/nowhere", "");
  // A copy taken without going through handle(), so neither this look nor the request at the end
  // of the test shows up in the numbers compared.
  const json::object stats = service_.stats().as_object();
  const json::object& requests = stats.at("requests").as_object();
  EXPECT_EQ(requests.at("/dev/restart-session"), 2);
  // Unknown paths share one counter, so they cannot add keys of their own to the statistics.
  EXPECT_EQ(requests.at("other"), 1);
  EXPECT_EQ(stats.at("openStreams"), 0);
  EXPECT_EQ(send("POST", "/dev/stats", "").status, 405U);
}

}  // namespace service_test
}  // namespace tarnwick::devservice

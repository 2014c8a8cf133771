// The extension as a whole against a local service that misbehaves: a hand-off file
// that cannot be used, a service that is not there yet, replies that are refused,
// late, cut short, huge or malformed, and event streams that break. In every case
// the extension sets no badge it was not told, keeps asking for roots at its
// interval, comes back by itself once the fault is over, and leaves no connection
// or thread behind.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fifo_fixture.hpp"
#include "real_worker_fixture.hpp"

namespace tarnwick::finder {
namespace faults_test {

using namespace std::chrono_literals;
using fixture::RealWorkerTest;
using testing::FakeReply;
using testing::FakeService;
using testing::Reply;
using testing::StreamPush;

const std::string kHandshakeReply =
    R"({"protocolVersion":1,"serverVersion":"s","catalogRevision":"1","clientId":"c","sessionId":"s-fault"})";
const std::string kRootsReply =
    R"({"requestId":"r","result":{"vaults":[{"vaultInstanceId":"v1","root":"/vaults/one"}]}})";

// `reply` with a member "deep" of arrays nested `depth` times added to its object.
std::string with_deep_member(const std::string& reply, std::size_t depth) {
  std::string out = reply.substr(0, reply.size() - 1) + R"(,"deep":)";
  out.append(depth, '[');
  out.append(depth, ']');
  return out + "}";
}

// Announces more bytes than the body it sends, then closes.
Reply longer_than_body(const std::string& body) {
  return Reply::raw("HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(body.size() + 64) +
                    "\r\ncontent-type: application/json\r\nconnection: close\r\n\r\n" + body);
}

// A JSON text of 50 MB that is no message: a string.
std::string fifty_megabytes() { return "\"" + std::string(50u << 20, 'x') + "\""; }

// --- Replies that fail the first calls to one path ---

struct HttpFault {
  const char* name;
  const char* path;  // the calls that fail
  std::function<Reply()> reply;
  // A reply that never ends fails only at the call's limit: made short for those, as
  // any limit is waited out the same way. The others keep a limit that a 50 MB reply
  // does not reach before its cap does.
  std::chrono::milliseconds call_timeout = 1s;
};

void PrintTo(const HttpFault& fault, std::ostream* out) { *out << fault.name; }

// The call limit of the faults that only the limit ends.
constexpr std::chrono::milliseconds kWaitedOut{300};

const HttpFault kHttpFaults[] = {
    {"handshake_refused_401", "/v1/handshake", [] { return Reply::status(401, FakeReply::error(401, "no").body); }},
    {"handshake_500_error_body", "/v1/handshake", [] { return Reply::status(500, FakeReply::error(500, "x").body); }},
    {"handshake_500_other_body", "/v1/handshake", [] { return Reply::status(500, "<html>oops</html>", "text/html"); }},
    {"handshake_never_answered", "/v1/handshake", [] { return Reply::never(); }, kWaitedOut},
    {"handshake_trickled_past_deadline", "/v1/handshake",
     [] { return Reply::status(200, kHandshakeReply).trickled(1, 100ms); }, kWaitedOut},
    {"handshake_cut_in_head", "/v1/handshake", [] { return Reply::raw("HTTP/1.1 200 OK\r\ncontent-le"); }},
    {"handshake_cut_in_body", "/v1/handshake", [] { return Reply::cut(200, kHandshakeReply, 20); }},
    {"handshake_length_beyond_body", "/v1/handshake", [] { return longer_than_body(kHandshakeReply); }},
    {"handshake_50_megabytes", "/v1/handshake", [] { return Reply::status(200, fifty_megabytes()); }},
    {"handshake_invalid_utf8", "/v1/handshake",
     [] {
       return Reply::status(
           200, R"({"protocolVersion":1,"serverVersion":"s","catalogRevision":"1","clientId":"c","sessionId":"s-)"
                "\xff\xfe\"}");
     }},
    {"handshake_deep_nesting", "/v1/handshake",
     [] { return Reply::status(200, with_deep_member(kHandshakeReply, 100'000)); }},
    {"query_never_answered", "/v1/query", [] { return Reply::never(); }, kWaitedOut},
    {"query_cut_in_body", "/v1/query", [] { return Reply::cut(200, kRootsReply, 30); }},
    {"query_50_megabytes", "/v1/query", [] { return Reply::status(200, fifty_megabytes()); }},
    {"query_invalid_utf8", "/v1/query",
     [] {
       return Reply::status(200, R"({"requestId":"r","result":{"vaults":[{"vaultInstanceId":"v1","root":"/vaults/)"
                                 "\xff\"}]}}");
     }},
    {"query_deep_nesting", "/v1/query", [] { return Reply::status(200, with_deep_member(kRootsReply, 100'000)); }},
};

class HttpFaults : public RealWorkerTest, public ::testing::WithParamInterface<HttpFault> {};

// The first two calls to the path fail. A failed handshake leaves no session; a
// failed query drops the session, and the one retry that follows fails too. Either
// way the roots stay empty until the next refresh sets up a third session.
TEST_P(HttpFaults, NothingIsSetUntilTheFaultEndsThenEverythingComesBack) {
  const HttpFault& fault = GetParam();
  Timing timing = quick_refreshes();
  timing.call_timeout = fault.call_timeout;
  use_timing(timing);
  service.fault_next(fault.path, 2, fault.reply());
  service.write_handoff(handoff);
  const ObjectId id = create_quiet();
  request_badge(id, kNote);  // before any roots: kept for when they are known

  ASSERT_TRUE(service.wait_for([&] { return service.calls_to(fault.path).size() >= 2; }, 10s))
      << "the worker keeps trying at its interval";
  EXPECT_EQ(service.streams_opened(), 0u);
  EXPECT_TRUE(badges_set().empty());

  expect_recovered(id, service);
  EXPECT_EQ(service.handshakes(), 3u);
  // The request kept from before the roots and the one after recovery are answered in
  // one query or two, as the flush falls: the note's badge, once or twice, and nothing else.
  const auto set = badges_set();
  EXPECT_THAT(set, ::testing::AllOf(::testing::SizeIs(::testing::AllOf(::testing::Ge(1u), ::testing::Le(2u))),
                                    ::testing::Each(std::pair<std::string, std::string>{kNote, "conflict"})));
}

INSTANTIATE_TEST_SUITE_P(Replies, HttpFaults, ::testing::ValuesIn(kHttpFaults),
                         [](const auto& info) { return std::string(info.param.name); });

// The session's story in the log: why there is none (once per cause, however often
// the worker tries), that one was made (its identifier private), and why it was lost.
TEST_F(RealWorkerTest, TheLogSaysWhyThereIsNoSessionAndWhyOneWasLost) {
  service.fault_next("/v1/handshake", 2, Reply::status(500, "down"));
  service.write_handoff(handoff);
  const ObjectId id = create_quiet();
  ASSERT_TRUE(service.wait_for([&] { return service.open_streams("v1") == 1; }, 10s));
  const std::size_t handshakes = service.handshakes();
  service.fault_next("/v1/query", 1, Reply::status(503, "busy"));
  request_badge(id, kNote);
  ASSERT_TRUE(service.wait_for([&] { return service.handshakes() > handshakes; }, 10s)) << "a new session is made";

  std::vector<std::string> said;
  for (const auto& call : host->calls_named("log")) {
    if (call.at("area") != "session") continue;
    said.emplace_back(call.at("message").as_string());
    if (said.back().starts_with("session established")) {
      const auto& hidden = call.at("private").as_array();
      ASSERT_EQ(hidden.size(), 1u);
      EXPECT_FALSE(hidden[0].as_string().empty()) << "the session identifier, kept out of the message";
    }
  }
  ASSERT_GE(said.size(), 3u);
  EXPECT_EQ(said[0], "no session: handshake: Status");
  EXPECT_EQ(said[1], "session established: <private>");
  EXPECT_EQ(said[2], "session lost: query: Status");
}

// --- Broken replies to badges queries never become badges ---

// Each broken reply would set "unsaved" if it were read, while the service's table
// says "conflict": only "conflict" may ever be set.
TEST_F(RealWorkerTest, ABrokenBadgesReplyChangesNoBadgeAndTheNextRequestIsAnswered) {
  Timing timing = fast();
  timing.roots_interval = 60s;  // every query here is a badges query
  timing.call_timeout = kWaitedOut;
  use_timing(timing);
  const ObjectId id = create_settled();

  struct Case {
    const char* name;
    std::function<Reply(const std::string& path)> reply;
  };
  const auto unsaved = [](const std::string& path) {
    return R"({"requestId":"r","result":{"entries":[{"path":")" + path + R"(","badge":"unsaved"}]})";
  };
  const Case cases[] = {
      {"an unknown badge",
       [](const std::string& p) {
         return Reply::status(200, R"({"requestId":"r","result":{"entries":[{"path":")" + p + R"(","badge":"odd"}]}})");
       }},
      {"an error and no result",
       [](const std::string&) {
         return Reply::status(200, R"({"requestId":"r","error":{"code":"x","message":"m"}})");
       }},
      {"a 500", [&](const std::string& p) { return Reply::status(500, unsaved(p) + "}"); }},
      {"invalid UTF-8",
       [&](const std::string& p) {
         return Reply::status(200, unsaved(p) + R"(,"x":")"
                                                "\xff\"}");
       }},
      {"deep nesting",
       [&](const std::string& p) { return Reply::status(200, with_deep_member(unsaved(p) + "}", 100'000)); }},
      {"a cut body",
       [&](const std::string& p) {
         const std::string body = unsaved(p) + "}";
         return Reply::cut(200, body, body.size() - 1);
       }},
      {"no answer", [](const std::string&) { return Reply::never(); }},
  };
  std::vector<std::string> paths;
  for (const Case& c : cases) {
    const std::string path = std::string(kRoot) + "/" + std::to_string(paths.size()) + ".md";
    paths.push_back(path);
    service.set_badge(path, "conflict");
    const std::size_t queries = service.calls_to("/v1/query").size();
    service.fault_next("/v1/query", 1, c.reply(path));
    request_badge(id, path);
    ASSERT_TRUE(service.wait_for([&] { return service.calls_to("/v1/query").size() > queries; })) << c.name;
    request_badge(id, path);
    EXPECT_TRUE(wait_for_badge(path, "conflict")) << c.name;
  }
  for (const auto& [path, identifier] : badges_set()) EXPECT_EQ(identifier, "conflict") << path;
  EXPECT_TRUE(service.wait_for([&] { return service.open_connections() == 1; }));
  expect_only_badge_calls();
}

// --- Event streams that break ---

struct StreamFault {
  const char* name;
  StreamPush push;
  bool ends;  // the subscription ends, to be started again by the next roots refresh
};

void PrintTo(const StreamFault& fault, std::ostream* out) { *out << fault.name; }

const StreamFault kStreamFaults[] = {
    {"garbage_text", StreamPush::text("not json at all"), true},
    {"frame_of_version_2", StreamPush::text(testing::frame_text("changes", "v1", 1, 2)), true},
    {"close", StreamPush::close(), true},
    {"connection_dropped", StreamPush::drop(), true},
    {"binary_message", StreamPush::binary("\x01\x02"), false},
    {"frame_of_an_unknown_type", StreamPush::text(R"({"type":"later","protocolVersion":1})"), false},
    {"ping_flood", StreamPush::ping("p", 2000), false},
};

class StreamFaults : public RealWorkerTest, public ::testing::WithParamInterface<StreamFault> {};

TEST_P(StreamFaults, AChangeAfterTheFaultStillRefreshesTheBadges) {
  const StreamFault& fault = GetParam();
  const ObjectId id = create_settled();
  request_badge(id, kNote);
  ASSERT_TRUE(wait_for_badge(kNote, "conflict"));

  ASSERT_EQ(service.push("v1", fault.push), 1u);
  if (fault.ends) {
    ASSERT_TRUE(service.wait_for([&] { return service.streams_opened("v1") == 2 && service.open_streams("v1") == 1; }))
        << "the next roots refresh opens the stream again";
  } else {
    const std::size_t roots_queries = service.queries("fileManager.roots").size();
    ASSERT_TRUE(service.wait_for([&] { return service.queries("fileManager.roots").size() >= roots_queries + 3; }));
    EXPECT_EQ(service.streams_opened("v1"), 1u) << "the same stream goes on";
    EXPECT_EQ(service.open_streams("v1"), 1u);
  }
  EXPECT_EQ(badges_set().size(), 1u) << "the fault itself changes no badge";

  service.set_badge(kNote, "unsaved");
  ASSERT_EQ(service.push_frame("v1", testing::frame_text("changes", "v1")), 1u);
  EXPECT_TRUE(wait_for_badge(kNote, "unsaved"));
  EXPECT_EQ(service.handshakes(), 1u);
  EXPECT_TRUE(service.wait_for([&] { return service.open_connections() == 1; }));
  expect_only_badge_calls();
}

INSTANTIATE_TEST_SUITE_P(Messages, StreamFaults, ::testing::ValuesIn(kStreamFaults),
                         [](const auto& info) { return std::string(info.param.name); });

// A stream whose opening fails is tried again at the next roots refresh.
TEST_F(RealWorkerTest, AStreamThatCannotBeOpenedIsTriedAgainAtTheNextRefresh) {
  Timing timing = quick_refreshes();
  timing.call_timeout = kWaitedOut;  // the unanswered opening ends at it
  use_timing(timing);
  struct Case {
    const char* name;
    Reply reply;
  };
  const Case cases[] = {
      {"never answered", Reply::never()},
      {"refused", Reply::status(403, "")},
      {"not an upgrade", Reply::raw("HTTP/1.1 101 Switching Protocols\r\nupgrade: websocket\r\n\r\n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t tried = service.streams().size();
    service.fault_next("/v1/events", 1, c.reply);
    const ObjectId id = create_quiet();
    service.write_handoff(handoff);
    ASSERT_TRUE(service.wait_for(
        [&] { return service.streams().size() >= tried + 2 && service.open_streams("v1") == 1; }, 10s));
    EXPECT_FALSE(service.streams()[tried].accepted);
    expect_recovered(id, service);
    release(id);
    ASSERT_TRUE(wait_for_worker_threads(0, 5s));
    ASSERT_TRUE(service.wait_for([&] { return service.open_connections() == 0; }));
  }
}

// --- The hand-off file and a service that is not there yet ---

struct StartFault {
  const char* name;
  // The hand-off file's text at start; nullopt: there is none.
  std::function<std::optional<std::string>(const FakeService&)> handoff;
  bool listening;
};

void PrintTo(const StartFault& fault, std::ostream* out) { *out << fault.name; }

std::string handoff_with_base(const FakeService& service, const std::string& base_url) {
  return R"({"baseUrl":")" + base_url + R"(","protocolVersion":1,"token":")" + service.token() + R"("})";
}

const StartFault kStartFaults[] = {
    {"no_file", [](const FakeService&) { return std::nullopt; }, true},
    {"empty_file", [](const FakeService&) { return ""; }, true},
    {"not_json", [](const FakeService&) { return "baseUrl=http://127.0.0.1"; }, true},
    {"host_named_localhost",
     [](const FakeService& s) { return handoff_with_base(s, "http://localhost:" + std::to_string(s.port())); }, true},
    {"host_not_loopback",
     [](const FakeService& s) { return handoff_with_base(s, "http://192.0.2.1:" + std::to_string(s.port())); }, true},
    {"port_above_65535",  // would reach the service if the port wrapped around
     [](const FakeService& s) { return handoff_with_base(s, "http://127.0.0.1:" + std::to_string(s.port() + 65536u)); },
     true},
    {"protocol_version_2", [](const FakeService& s) { return s.handoff_text(2); }, true},
    {"service_not_running", [](const FakeService& s) { return s.handoff_text(); }, false},
};

class StartFaults : public RealWorkerTest, public ::testing::WithParamInterface<StartFault> {
 protected:
  StartFaults() : RealWorkerTest(FakeService::Listen::Later) {}
};

TEST_P(StartFaults, NothingReachesTheServiceUntilItCanThenTheNextRefreshFindsIt) {
  const StartFault& fault = GetParam();
  use_timing(quick_refreshes());
  if (fault.listening) service.start_listening();
  if (const auto text = fault.handoff(service)) dir.write("handoff.json", *text);
  const ObjectId id = create_quiet();
  request_badge(id, kNote);

  // Several roots refreshes pass.
  ASSERT_TRUE(wait_for_roots_refreshes_in_vain(3));
  EXPECT_EQ(service.connections(), 0u);
  EXPECT_TRUE(badges_set().empty());

  // The application starts, or writes a usable file; nothing else nudges the extension.
  service.start_listening();
  service.write_handoff(handoff);
  expect_recovered(id, service);
  EXPECT_EQ(service.handshakes(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Handoff, StartFaults, ::testing::ValuesIn(kStartFaults),
                         [](const auto& info) { return std::string(info.param.name); });

// A FIFO where the hand-off file should be holds up neither the worker nor the
// release of its object, and the file the application writes over it is found by
// the next roots refresh.
TEST_F(RealWorkerTest, AFifoInPlaceOfTheHandoffFileHoldsNothingUp) {
  // Let go of a waiting reader only well after the release below must have ended.
  auto fifo = std::make_unique<fixture::FifoWithoutWriter>(handoff, 8s);
  use_timing(quick_refreshes());
  const ObjectId first = create_quiet();
  request_badge(first, kNote);
  ASSERT_TRUE(wait_for_roots_refreshes_in_vain(3));
  EXPECT_EQ(service.connections(), 0u);
  release(first);
  EXPECT_TRUE(wait_for_worker_threads(0, 5s)) << "the worker waited on the FIFO";

  const ObjectId id = create_quiet();
  ASSERT_TRUE(wait_for_roots_refreshes_in_vain(3));
  EXPECT_EQ(service.connections(), 0u);
  EXPECT_FALSE(fifo->released()) << "a reader waited for a writer";
  fifo.reset();

  const auto written = dir.file("handoff.json.new");
  service.write_handoff(written);
  std::filesystem::rename(written, handoff);
  expect_recovered(id, service);
  EXPECT_EQ(service.handshakes(), 1u);
}

// The application restarts on another port with another token and rewrites the
// hand-off file: the extension follows it once the old session fails.
TEST_F(RealWorkerTest, AServiceTakingOverThroughARewrittenHandoffFileIsFollowed) {
  auto first = std::make_unique<FakeService>();
  first->set_roots({{"v1", kRoot}});
  first->set_badge(kNote, "conflict");
  first->write_handoff(handoff);
  const ObjectId id = create_quiet();
  ASSERT_TRUE(first->wait_for([&] { return first->open_streams("v1") == 1; }));
  request_badge(id, kNote);
  ASSERT_TRUE(wait_for_badge(kNote, "conflict"));

  service.set_badge(kNote, "unsaved");
  service.write_handoff(handoff);
  first.reset();

  expect_recovered(id, service, "unsaved");
  EXPECT_EQ(service.handshakes(), 1u);
}

}  // namespace faults_test
}  // namespace tarnwick::finder

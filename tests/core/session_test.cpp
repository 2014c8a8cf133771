/*
 * Follows a query from the hand-off file to its answer. The first tests check the file's text and
 * its port rule on their own; the others run whole queries against a fake service. A query with an
 * empty slot reads the file, shakes hands and stores the session there, and later queries reuse
 * it. When a call on a session fails, the query makes a second attempt with a new session, then
 * gives up and leaves the slot empty. query_on is the plain variant, with one call on a given
 * session and no handshake.
 */
#include "core/session.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fifo_fixture.hpp"
#include "support/fake_service.hpp"
#include "support/run.hpp"

namespace tarnwick::finder {
namespace session_test {

using namespace std::chrono_literals;
using testing::FakeReply;
using testing::FakeService;
using testing::ScratchDir;

// --- The hand-off record and the port rule, without a service ---

struct HandoffCase {
  const char* name;
  const char* text;
  bool usable;
};

class HandoffRead : public ::testing::TestWithParam<HandoffCase> {};

// This step judges shape and types, not meaning: version 7, an empty token and the base URL "x"
// all pass here. Whether the version and the port can be used is decided later, in the query.
TEST_P(HandoffRead, AcceptsOnlyTheThreeTypedKeys) {
  const auto& c = GetParam();
  auto handoff = Handoff::read(c.text);
  EXPECT_EQ(handoff.has_value(), c.usable) << c.text;
}

// The version has to be written as a whole number that fits 32 unsigned bits: 4294967295 passes,
// while 4294967296, -1 and even 1.0 do not. Extra keys are skipped but still parsed strictly, so a
// key repeated deep inside one of them refuses the whole record.
const HandoffCase kHandoffCases[] = {
    {"Plain", R"({"baseUrl":"http://127.0.0.1:80","protocolVersion":1,"token":"t"})", true},
    {"AnyOrderWithWhitespace", " {\"token\":\"\",\"protocolVersion\":7,\"baseUrl\":\"x\"}\n\t", true},
    {"ExtraKeysSkipped", R"({"baseUrl":"u","protocolVersion":1,"token":"t","pid":12,"more":{"a":[null]}})", true},
    {"VersionAtTheTopOfTheRange", R"({"baseUrl":"u","protocolVersion":4294967295,"token":"t"})", true},
    {"VersionPastTheRange", R"({"baseUrl":"u","protocolVersion":4294967296,"token":"t"})", false},
    {"NegativeVersion", R"({"baseUrl":"u","protocolVersion":-1,"token":"t"})", false},
    {"FractionalVersion", R"({"baseUrl":"u","protocolVersion":1.0,"token":"t"})", false},
    {"VersionAsText", R"({"baseUrl":"u","protocolVersion":"1","token":"t"})", false},
    {"MissingToken", R"({"baseUrl":"u","protocolVersion":1})", false},
    {"MissingBaseUrl", R"({"protocolVersion":1,"token":"t"})", false},
    {"NullToken", R"({"baseUrl":"u","protocolVersion":1,"token":null})", false},
    {"DuplicateKey", R"({"baseUrl":"u","protocolVersion":1,"token":"t","token":"t"})", false},
    {"DuplicateInsideAnExtraKey", R"({"baseUrl":"u","protocolVersion":1,"token":"t","x":{"a":1,"a":2}})", false},
    {"TrailingText", R"({"baseUrl":"u","protocolVersion":1,"token":"t"} x)", false},
    {"NotAnObject", R"(["u",1,"t"])", false},
    {"Empty", "", false},
};

INSTANTIATE_TEST_SUITE_P(Texts, HandoffRead, ::testing::ValuesIn(kHandoffCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct PortCase {
  const char* base_url;
  // Empty when the URL is refused.
  std::optional<std::uint16_t> port;
};

TEST(HandoffPort, FollowsTheRuleExactly) {
  // The limit is on the value and not on the number of digits: a long run of zeros before 80 still
  // gives 80, while the row of nines has to be refused and not wrap round to some valid port. Port
  // 0 passes the rule.
  const PortCase cases[] = {
      {"http://127.0.0.1:8080", 8080},
      {"http://127.0.0.1:+8080", 8080},
      {"http://127.0.0.1:0", 0},
      {"http://127.0.0.1:65535", 65535},
      {"http://127.0.0.1:000000000000000000000080", 80},
      {"http://127.0.0.1:65536", std::nullopt},
      {"http://127.0.0.1:99999999999999999999999", std::nullopt},
      {"http://127.0.0.1:8080/", std::nullopt},
      {"http://127.0.0.1:8080/v1", std::nullopt},
      {"http://127.0.0.1:", std::nullopt},
      {"http://127.0.0.1:+", std::nullopt},
      {"http://127.0.0.1:++80", std::nullopt},
      {"http://127.0.0.1:-80", std::nullopt},
      {"http://127.0.0.1: 80", std::nullopt},
      {"http://127.0.0.1:80 ", std::nullopt},
      {"http://127.0.0.1:٨٠", std::nullopt},
      {"http://localhost:8080", std::nullopt},
      {"HTTP://127.0.0.1:8080", std::nullopt},
      {"https://127.0.0.1:8080", std::nullopt},
      {"http://127.0.0.1", std::nullopt},
      {"http://[::1]:8080", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(handoff_port(c.base_url), c.port) << c.base_url;
}

// --- query and query_on against the fake service ---

boost::json::value roots_query() { return boost::json::object{{"type", "fileManager.roots"}}; }

// at() and as_string() throw when the key is missing or holds another type, so a malformed request
// fails the test with an exception.
std::string text_of(const boost::json::value& value, std::string_view key) {
  return std::string(value.as_object().at(key).as_string());
}

class SessionTest : public ::testing::Test {
 protected:
  // Just the service is prepared here. Writing the hand-off file is left to each test, because its
  // content, or its absence, is often the thing under test.
  SessionTest() { service.set_roots({{"v1", "/vaults/one"}}); }

  std::string handoff_path() const { return dir.file("handoff.json").string(); }

  QueryOutcome run_query(boost::json::value value = roots_query(), std::chrono::milliseconds timeout = kCallTimeout) {
    // Each call works on the same `slot`, so a test that queries twice sees whether the session
    // was kept, replaced or dropped.
    return testing::run_to_end(io, query(slot, handoff_path(), "finder-test", token, std::move(value), timeout));
  }

  FakeService service;
  ScratchDir dir;
  boost::asio::io_context io;
  remote::CancelToken token;
  // Filled by a query that shook hands, and emptied again by one that failed on its session or was
  // cancelled.
  std::optional<Session> slot;
};

struct FileCase {
  const char* name;
  const char* text;  // "{port}" stands for the service's port; nullptr: no file at all
  // True when the query should get through to the service and be answered.
  bool served;
};

// SessionTest already is a ::testing::Test, so just the parameter interface is added;
// TestWithParam would bring in a second Test base.
class HandoffFile : public SessionTest, public ::testing::WithParamInterface<FileCase> {};

TEST_P(HandoffFile, DecidesWhetherAnythingIsSent) {
  const auto& c = GetParam();
  if (c.text != nullptr) {
    std::string text = c.text;
    const std::string placeholder = "{port}";
    // The real port and token are known only at run time, so the table holds placeholders. The
    // first occurrence of each is replaced, which is enough as no case uses one twice.
    if (auto at = text.find(placeholder); at != std::string::npos) {
      text.replace(at, placeholder.size(), std::to_string(service.port()));
    }
    // 7 is the length of "{token}".
    if (auto at = text.find("{token}"); at != std::string::npos) text.replace(at, 7, service.token());
    dir.write("handoff.json", text);
  }

  auto outcome = run_query();

  if (c.served) {
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(boost::json::serialize(*outcome), R"({"vaults":[{"vaultInstanceId":"v1","root":"/vaults/one"}]})");
    ASSERT_TRUE(slot.has_value());
    EXPECT_EQ(slot->transport.port, service.port());
    EXPECT_EQ(slot->transport.token, service.token());
  } else {
    EXPECT_FALSE(outcome.has_value());
    EXPECT_FALSE(slot.has_value());
    // Counting connections is stricter than counting calls: a client that connected and then
    // thought better of it would fail here too.
    EXPECT_EQ(service.connections(), 0u) << "nothing may reach the service";
  }
}

// ProtocolVersion2, Localhost, SchemeInCapitals and SlashAfterThePort are well-formed records that
// Handoff::read accepts. They are refused for what they say, and that has to happen before a
// connection is made.
const FileCase kFileCases[] = {
    {"Usable", R"({"baseUrl":"http://127.0.0.1:{port}","protocolVersion":1,"token":"{token}"})", true},
    {"ExtraKeys", R"({"pid":1,"baseUrl":"http://127.0.0.1:{port}","protocolVersion":1,"token":"{token}","x":[]})",
     true},
    {"PlusBeforeThePort", R"({"baseUrl":"http://127.0.0.1:+{port}","protocolVersion":1,"token":"{token}"})", true},
    {"NoFile", nullptr, false},
    {"SlashAfterThePort", R"({"baseUrl":"http://127.0.0.1:{port}/","protocolVersion":1,"token":"{token}"})", false},
    {"Localhost", R"({"baseUrl":"http://localhost:{port}","protocolVersion":1,"token":"{token}"})", false},
    {"SchemeInCapitals", R"({"baseUrl":"HTTP://127.0.0.1:{port}","protocolVersion":1,"token":"{token}"})", false},
    {"ProtocolVersion2", R"({"baseUrl":"http://127.0.0.1:{port}","protocolVersion":2,"token":"{token}"})", false},
    {"DuplicateKey",
     R"({"baseUrl":"http://127.0.0.1:{port}","protocolVersion":1,"protocolVersion":1,"token":"{token}"})", false},
    {"NotJson", R"(baseUrl=http://127.0.0.1:{port})", false},
};

INSTANTIATE_TEST_SUITE_P(Files, HandoffFile, ::testing::ValuesIn(kFileCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A FIFO left where the file should be costs one empty outcome, at once; the file
// the application writes over it afterwards is read by the next query.
TEST_F(SessionTest, AFifoInPlaceOfTheHandoffFileGivesNothingAtOnceThenTheGoodFileIsUsed) {
  {
    // A reader that waited for a writer is let go, after 2 s, only by this fixture.
    const fixture::FifoWithoutWriter fifo(handoff_path(), 2s);
    EXPECT_FALSE(run_query().has_value());
    // The outcome alone doesn't prove this: a query stuck on opening the FIFO would be let go
    // after 2 s and could come back just as empty.
    EXPECT_FALSE(fifo.released()) << "the query waited for a writer";
    EXPECT_FALSE(slot.has_value());
    EXPECT_EQ(service.connections(), 0u);
  }

  // Written beside it and renamed over it, as the application replaces its file.
  const auto written = dir.file("handoff.json.new");
  service.write_handoff(written);
  // The rename puts the complete file in place in one step, so a reader finds either the old entry
  // or all of the new text.
  std::filesystem::rename(written, handoff_path());

  auto outcome = run_query();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(boost::json::serialize(*outcome), R"({"vaults":[{"vaultInstanceId":"v1","root":"/vaults/one"}]})");
  EXPECT_TRUE(slot.has_value());
}

TEST_F(SessionTest, HandshakeAndEnvelopeCarryTheSessionValues) {
  service.write_handoff(handoff_path());
  ASSERT_TRUE(run_query().has_value());
  ASSERT_TRUE(run_query(boost::json::object{{"type", "fileManager.folder"}, {"path", "/x"}}).has_value());

  const auto handshakes = service.calls_to("/v1/handshake");
  ASSERT_EQ(handshakes.size(), 1u) << "the session is kept between queries";
  // Compared as text, so the order of the keys counts as well as their values.
  EXPECT_EQ(handshakes[0].body,
            R"({"protocolVersion":1,"clientId":"finder-test","role":"desktop","clientVersion":"finder"})");

  const auto queries = service.calls_to("/v1/query");
  ASSERT_EQ(queries.size(), 2u);
  ASSERT_TRUE(slot.has_value());
  for (const auto& call : queries) {
    const auto& body = call.json.as_object();
    std::vector<std::string> keys;
    for (const auto& member : body) keys.emplace_back(member.key());
    // ElementsAre checks the order too, and an additional key in the envelope would fail it.
    EXPECT_THAT(keys, ::testing::ElementsAre("protocolVersion", "requestId", "clientId", "sessionId", "consumerId",
                                             "intent", "query"));
    EXPECT_EQ(body.at("protocolVersion"), 1);
    EXPECT_EQ(text_of(call.json, "requestId").size(), 36u);
    EXPECT_EQ(text_of(call.json, "clientId"), "finder-test");
    EXPECT_EQ(text_of(call.json, "sessionId"), slot->session_id);
    EXPECT_EQ(text_of(call.json, "consumerId"), "finder");
    EXPECT_EQ(text_of(call.json, "intent"), "visible");
  }
  // The session is shared by the two queries, but each request has an identifier of its own.
  EXPECT_NE(text_of(queries[0].json, "requestId"), text_of(queries[1].json, "requestId"));
  EXPECT_EQ(boost::json::serialize(queries[1].json.at("query")), R"({"type":"fileManager.folder","path":"/x"})");
  EXPECT_EQ(slot->client_id, "finder-test");
  // run_query passed no timeout of its own, so the default has to show up in both limits of the
  // session.
  EXPECT_EQ(slot->transport.request_timeout, std::chrono::steady_clock::duration(kCallTimeout));
  EXPECT_EQ(slot->transport.query_timeout, std::chrono::steady_clock::duration(kCallTimeout));
}

TEST_F(SessionTest, HandshakeReplyOfAnotherVersionGivesNothing) {
  service.write_handoff(handoff_path());
  service.set_handshake_version(2);
  EXPECT_FALSE(run_query().has_value());
  EXPECT_FALSE(slot.has_value());
  // One handshake and no query: a reply of version 2 ends the whole query, without the second
  // attempt that a failed call on a session gets.
  EXPECT_EQ(service.handshakes(), 1u);
  EXPECT_TRUE(service.calls_to("/v1/query").empty());
}

TEST_F(SessionTest, StaleSessionIsReplacedWithinOneQuery) {
  service.write_handoff(handoff_path());
  ASSERT_TRUE(run_query().has_value());
  // A copy, because the next query replaces what is in the slot.
  const std::string first_session = slot->session_id;

  service.forget_sessions();  // the service restarted
  auto outcome = run_query();

  ASSERT_TRUE(outcome.has_value());
  ASSERT_TRUE(slot.has_value());
  EXPECT_NE(slot->session_id, first_session);
  const auto calls = service.calls();
  ASSERT_EQ(calls.size(), 5u);  // handshake, query | query (refused), handshake, query
  EXPECT_EQ(calls[2].target, "/v1/query");
  EXPECT_EQ(calls[3].target, "/v1/handshake");
  EXPECT_EQ(calls[4].target, "/v1/query");
  EXPECT_EQ(text_of(calls[2].json, "sessionId"), first_session);
  EXPECT_EQ(text_of(calls[4].json, "sessionId"), slot->session_id);
  // The second attempt is a new request with its own identifier and session, carrying the same
  // query. A retry that moved the query into the first attempt would have nothing left to send.
  EXPECT_NE(text_of(calls[2].json, "requestId"), text_of(calls[4].json, "requestId"));
  EXPECT_EQ(calls[2].json.at("query"), calls[4].json.at("query"));
}

TEST_F(SessionTest, HandoffFileIsReadAgainForTheNewSession) {
  service.write_handoff(handoff_path());
  ASSERT_TRUE(run_query().has_value());
  FakeService moved;  // the service came back on another port
  moved.set_roots({{"v9", "/elsewhere"}});
  // Overwrites the file while the slot still holds a session with the old service.
  moved.write_handoff(handoff_path());
  // Makes the old service refuse the kept session, which sends the query back to the file. Both
  // services can answer, but v9 can come only from `moved`.
  service.forget_sessions();

  auto outcome = run_query();

  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(boost::json::serialize(*outcome), R"({"vaults":[{"vaultInstanceId":"v9","root":"/elsewhere"}]})");
  EXPECT_EQ(slot->transport.port, moved.port());
}

TEST_F(SessionTest, TwoFailedCallsGiveNothingAndEmptyTheSlot) {
  service.write_handoff(handoff_path());
  // Two failures use up both attempts: handshake, query, handshake, query, and then nothing. With
  // a single failure the second attempt would have been answered.
  service.fail_next_queries(2);
  EXPECT_FALSE(run_query().has_value());
  EXPECT_FALSE(slot.has_value());
  EXPECT_EQ(service.handshakes(), 2u);
  EXPECT_EQ(service.calls_to("/v1/query").size(), 2u);
}

// Queries never answered: only the call timeout can end each attempt, and the
// query must end for run_query to return. The limit leaves the handshakes, which
// it bounds as well, room on a loaded machine.
TEST_F(SessionTest, SlowRepliesTimeOutTwiceWithinTheCallTimeout) {
  service.write_handoff(handoff_path());
  service.fault_next("/v1/query", 2, testing::Reply::never());
  // The 200 ms hold for each call and not for the query as a whole, so two unanswered attempts
  // take about 400 ms plus the handshakes.
  EXPECT_FALSE(run_query(roots_query(), 200ms).has_value());
  EXPECT_FALSE(slot.has_value());
  EXPECT_EQ(service.handshakes(), 2u);
  // The service notes a call once it has read it, which may be after the client gave up.
  EXPECT_TRUE(service.wait_for([&] { return service.calls_to("/v1/query").size() >= 2; }));
  EXPECT_EQ(service.calls_to("/v1/query").size(), 2u);
}

TEST_F(SessionTest, NullResultGivesNothingAndKeepsTheSession) {
  service.write_handoff(handoff_path());
  // The call itself succeeds and just its result is null. That says nothing against the session,
  // so the slot stays filled, unlike after a failed call.
  service.set_query_hook([](const boost::json::value&) { return FakeReply::with_result(nullptr); });
  EXPECT_FALSE(run_query().has_value());
  EXPECT_TRUE(slot.has_value());
  EXPECT_EQ(service.calls_to("/v1/query").size(), 1u) << "a reply without result is not retried";
}

TEST_F(SessionTest, ReplyErrorWithResultKeepsTheSession) {
  service.write_handoff(handoff_path());
  service.set_query_hook([](const boost::json::value&) {
    // The reply carries both a result and an error. The result is handed on and the error neither
    // empties the outcome nor costs the session.
    return FakeReply{200, R"({"requestId":"r","result":{"vault":true},"error":{"code":"c","message":"m"}})", {}};
  });
  auto outcome = run_query();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(boost::json::serialize(*outcome), R"({"vault":true})");
  EXPECT_TRUE(slot.has_value());
}

TEST_F(SessionTest, CancelledTokenEndsWithNothing) {
  service.write_handoff(handoff_path());
  ASSERT_TRUE(run_query().has_value());
  // The slot holds a good session at this point, so finding it empty afterwards shows that the
  // cancelled query cleared it.
  token.cancel();
  EXPECT_FALSE(run_query().has_value());
  EXPECT_FALSE(slot.has_value());
}

TEST_F(SessionTest, QueryOnUsesTheSessionOnceAndLeavesItAlone) {
  service.write_handoff(handoff_path());
  ASSERT_TRUE(run_query().has_value());
  // A copy, so what query_on uses doesn't depend on the slot.
  const Session session = *slot;

  auto answered = testing::run_to_end(io, query_on(session, token, roots_query()));
  ASSERT_TRUE(answered.has_value());

  service.forget_sessions();
  auto refused = testing::run_to_end(io, query_on(session, token, roots_query()));
  EXPECT_FALSE(refused.has_value());
  EXPECT_EQ(service.handshakes(), 1u) << "query_on never establishes a session";
  // One from run_query, one answered and one refused. A retry after the refusal would have made it
  // four.
  EXPECT_EQ(service.calls_to("/v1/query").size(), 3u);
  const auto last = service.calls_to("/v1/query").back();
  EXPECT_EQ(text_of(last.json, "sessionId"), session.session_id);
}

}  // namespace session_test
}  // namespace tarnwick::finder

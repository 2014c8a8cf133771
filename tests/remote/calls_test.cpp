// handshake and query over real sockets against the scripted server.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <new>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "allocation_ceiling.hpp"
#include "remote/task.hpp"
#include "remote/transport.hpp"
#include "support/http_server.hpp"
#include "support/process.hpp"
#include "support/remote_error.hpp"
#include "support/run.hpp"

namespace tarnwick::remote {
namespace calls_test {

namespace asio = boost::asio;
using testing::FailsWith;
namespace http = boost::beast::http;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::HttpServer;
using testing::ReceivedRequest;
using testing::Reply;

// A complete handshake reply. The version must be 1, since
// AHandshakeReplyOfAnotherVersionIsUnsupported shows a 2 being refused, and the first test reads
// "s1" back from it.
constexpr const char* kHandshakeReply =
    R"({"protocolVersion":1,"serverVersion":"1.4.0","catalogRevision":"r9","clientId":"c1","sessionId":"s1"})";
constexpr const char* kQueryReply = R"({"requestId":"r1","result":{"roots":[]}})";
// The same body stands for three outcomes: under status 200 it fails to decode as a query reply,
// under 300, 401, 404, 500 or 503 it becomes a Server error with this code and message.
constexpr const char* kErrorBody = R"({"error":{"code":"session.unknown","message":"no such session"}})";

// Protocol version and role keep their defaults, which AHandshakeSendsExactlyTheseBytes expects on
// the wire as 1 and "desktop".
protocol::HandshakeRequest handshake_request() {
  protocol::HandshakeRequest request;
  request.client_id = "c1";
  request.client_version = "finder";
  return request;
}

// Protocol version and intent keep their defaults, which go out as 1 and "visible". Changing any
// value here changes the bytes AQuerySendsExactlyTheseBytes compares.
protocol::QueryEnvelope query_envelope() {
  protocol::QueryEnvelope envelope;
  envelope.request_id = "r1";
  envelope.client_id = "c1";
  envelope.session_id = "s1";
  envelope.consumer_id = "finder";
  envelope.query = boost::json::object{{"type", "fileManager.roots"}};
  return envelope;
}

// The limit of both calls, as the session sets it.
constexpr std::chrono::seconds kCallLimit{3};

// A transport to a scripted server, and the context its calls run on.
class Calls : public ::testing::Test {
 protected:
  // A test that doesn't call answer() gets a server that takes the request and stays silent. The
  // deadline tests depend on that default.
  Calls() : server_([](const ReceivedRequest&) { return Reply::never(); }) {}

  // Queries have a limit of their own, so it is set here beside the one given to http(). Tests
  // about deadlines then shorten one or the other on the returned transport.
  NativeTransport transport(std::string token = "tok") const {
    auto t = NativeTransport::http(std::move(token), server_.port(), kCallLimit);
    t.query_timeout = kCallLimit;
    return t;
  }
  // The reply is captured by value, so the argument may be a temporary, and it is given again for
  // each later request. A second call replaces the handler, which lets a test change the answer
  // between calls.
  void answer(Reply reply) {
    server_.set_handler([reply](const ReceivedRequest&) { return reply; });
  }
  // Blocks until the call has ended. The default envelope is a temporary that lives to the end of
  // the caller's full expression, so it outlasts the coroutine that was given a reference to it.
  Result<protocol::QueryResponse> query(const NativeTransport& t,
                                        const protocol::QueryEnvelope& envelope = query_envelope()) {
    return testing::run_to_end(io_, t.query(envelope, caller_));
  }
  Result<protocol::HandshakeResponse> handshake(const NativeTransport& t,
                                                const protocol::HandshakeRequest& request = handshake_request()) {
    return testing::run_to_end(io_, t.handshake(request, caller_));
  }

  // Declared first and so destroyed last, after the server and the token. The hint of 1 tells Asio
  // that one thread at a time runs it.
  asio::io_context io_{1};
  HttpServer server_;
  // Passed to each call made through the fixture. Cancelling it ends a call with Cancelled, while
  // the transport's own token gives Closed.
  CancelToken caller_;
};

// Field order, lower-case names and a host without its port are all part of the expectation. The
// token is fixed to "tok", the default of transport(). The length follows from the body: "{}"
// would give "content-length: 2".
std::string expected_request(std::string_view path, std::string_view body) {
  return "POST " + std::string(path) +
         " HTTP/1.1\r\n"
         "host: 127.0.0.1\r\n"
         "authorization: Bearer tok\r\n"
         "connection: close\r\n"
         "content-length: " +
         std::to_string(body.size()) +
         "\r\n"
         "content-type: application/json\r\n"
         "\r\n" +
         std::string(body);
}

TEST_F(Calls, AHandshakeSendsExactlyTheseBytes) {
  answer(Reply::status(200, kHandshakeReply));
  auto reply = handshake(transport());
  ASSERT_TRUE(reply) << reply.error().describe();
  EXPECT_EQ(reply->session_id, "s1");
  ASSERT_EQ(server_.accepted(), 1u);
  // The raw bytes of the connection are compared, not parsed fields, so a reordered field, a
  // reordered JSON key or an added space fails the test.
  EXPECT_EQ(server_.connection(0).raw,
            expected_request("/v1/handshake",
                             R"({"protocolVersion":1,"clientId":"c1","role":"desktop","clientVersion":"finder"})"));
}

TEST_F(Calls, AQuerySendsExactlyTheseBytes) {
  answer(Reply::status(200, kQueryReply));
  auto reply = query(transport());
  ASSERT_TRUE(reply) << reply.error().describe();
  ASSERT_EQ(server_.accepted(), 1u);
  EXPECT_EQ(server_.connection(0).raw,
            expected_request("/v1/query",
                             R"({"protocolVersion":1,"requestId":"r1","clientId":"c1","sessionId":"s1",)"
                             R"("consumerId":"finder","intent":"visible","query":{"type":"fileManager.roots"}})"));
}

// --- building a request -------------------------------------------------------

TEST(BuildRequest, WithoutTheJsonFlagAndWithAnEmptyBodyHasFourFieldsAndNoBody) {
  // Port 1 is never contacted: the request is only built, not sent.
  const auto t = NativeTransport::http("tok", 1, 3s);
  // The false flag is what leaves out content-type, which expected_request() has as a fifth field.
  // The target holds a query and an escape to show that both pass through unaltered.
  auto request = t.build_request(http::verb::post, "/v1/x?a=1&b=%20", "", false);
  ASSERT_TRUE(request) << request.error().describe();
  std::vector<std::pair<std::string, std::string>> fields;
  // Collected into a list rather than looked up by name, so that order and an unexpected extra
  // field count as well.
  for (const auto& f : *request) fields.emplace_back(f.name_string(), f.value());
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"host", "127.0.0.1"}, {"authorization", "Bearer tok"}, {"connection", "close"}, {"content-length", "0"}};
  EXPECT_EQ(fields, expected);
  EXPECT_EQ(request->target(), "/v1/x?a=1&b=%20");
  EXPECT_TRUE(request->body().empty());
}

// Each row spoils either the token or the path and keeps the other valid, so the refusal can have
// one cause only. The name becomes part of the test's name and must be unique and alphanumeric.
struct BadInput {
  const char* name;
  std::string token;
  std::string path;
};

class BuildRequestRejects : public ::testing::TestWithParam<BadInput> {};

TEST_P(BuildRequestRejects, WithInvalidRequest) {
  // A bad token is no obstacle to making the transport. It is build_request() that reports it, as
  // it does a bad path.
  const auto t = NativeTransport::http(GetParam().token, 1, 3s);
  auto request = t.build_request(http::verb::post, GetParam().path, "{}", true);
  ASSERT_THAT(request, FailsWith<RemoteError::InvalidRequest>());
}

// The explicit length 3 keeps the NUL inside the token. Without it the string would end at "t",
// which has nothing wrong with it, and the row would test nothing.
INSTANTIATE_TEST_SUITE_P(Inputs, BuildRequestRejects,
                         ::testing::Values(BadInput{"TokenWithLineFeed", "tok\nx-injected: 1", "/v1/query"},
                                           BadInput{"TokenWithCarriageReturn", "tok\r", "/v1/query"},
                                           BadInput{"TokenWithNul", std::string("t\0k", 3), "/v1/query"},
                                           BadInput{"TokenWithDel", "tok\x7f", "/v1/query"},
                                           BadInput{"TargetWithSpace", "tok", "/v1/query now"},
                                           BadInput{"TargetWithLineFeed", "tok", "/v1/query\r\nx: y"},
                                           BadInput{"TargetNotOriginForm", "tok", "http://127.0.0.1/v1/query"},
                                           BadInput{"EmptyTarget", "tok", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- status and body -> outcome -------------------------------------------------

enum class Outcome { Success, Decode, Server, Status };

// The status is compared for Server and Status outcomes only; rows that expect Success or Decode
// leave it at 0.
struct StatusCase {
  const char* name;
  Reply reply;
  Outcome outcome;
  std::uint16_t status = 0;
};

// Calls already derives from ::testing::Test, so the parameter comes through WithParamInterface.
// TestWithParam would bring in a second Test base.
class QueryOutcome : public Calls, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(QueryOutcome, FollowsTheStatusAndBody) {
  const StatusCase& c = GetParam();
  answer(c.reply);
  auto reply = query(transport());
  switch (c.outcome) {
    case Outcome::Success: ASSERT_TRUE(reply) << reply.error().describe(); break;
    case Outcome::Decode: ASSERT_THAT(reply, FailsWith<RemoteError::Decode>()); break;
    case Outcome::Server:
      // The assertion must come before the as<>() reads, which need the error to be of that kind.
      // Code and message are fixed, so a row expecting Server has to send kErrorBody.
      ASSERT_THAT(reply, FailsWith<RemoteError::Server>());
      EXPECT_EQ(reply.error().as<RemoteError::Server>().status, c.status);
      EXPECT_EQ(reply.error().as<RemoteError::Server>().error.code, "session.unknown");
      EXPECT_EQ(reply.error().as<RemoteError::Server>().error.message, "no such session");
      break;
    case Outcome::Status:
      ASSERT_THAT(reply, FailsWith<RemoteError::Status>());
      EXPECT_EQ(reply.error().as<RemoteError::Status>().status, c.status);
      break;
  }
}

// Any 2xx body must decode strictly as a query reply: an empty body, an extra key, trailing text
// or a bare error body is a Decode failure, and 299 is still a success. From 300 up, a body of
// exactly the error shape gives Server and anything else gives Status. Interim replies are
// skipped, so 103, 100, then 404 counts as 404.
INSTANTIATE_TEST_SUITE_P(
    Replies, QueryOutcome,
    ::testing::Values(
        StatusCase{"Ok", Reply::status(200, kQueryReply), Outcome::Success},
        StatusCase{"OkWithErrorAndNoResult",
                   Reply::status(200, R"({"requestId":"r1","error":{"code":"x","message":"y"}})"), Outcome::Success},
        StatusCase{"Status299", Reply::status(299, kQueryReply), Outcome::Success},
        StatusCase{"OkEmpty", Reply::status(200, ""), Outcome::Decode},
        StatusCase{"NoContentEmpty", Reply::raw("HTTP/1.1 204 No Content\r\n\r\n"), Outcome::Decode},
        StatusCase{"OkExtraKey", Reply::status(200, R"({"requestId":"r1","more":1})"), Outcome::Decode},
        StatusCase{"OkTrailingText", Reply::status(200, std::string(kQueryReply) + "x"), Outcome::Decode},
        StatusCase{"OkButAnErrorBody", Reply::status(200, kErrorBody), Outcome::Decode},
        StatusCase{"ServerErrorBody", Reply::status(500, kErrorBody), Outcome::Server, 500},
        StatusCase{"RedirectErrorBody", Reply::status(300, kErrorBody), Outcome::Server, 300},
        StatusCase{"UnauthorizedErrorBody", Reply::status(401, kErrorBody), Outcome::Server, 401},
        StatusCase{"ServerErrorExtraKey", Reply::status(500, R"({"error":{"code":"a","message":"b"},"trace":"x"})"),
                   Outcome::Status, 500},
        StatusCase{"ServerErrorNotJson", Reply::status(500, "Internal Server Error", "text/plain"), Outcome::Status,
                   500},
        StatusCase{"ServerErrorEmpty", Reply::status(500, ""), Outcome::Status, 500},
        StatusCase{"NotFoundHtml", Reply::status(404, "<html><body>Not Found</body></html>", "text/html"),
                   Outcome::Status, 404},
        StatusCase{"InterimThenOk", Reply::raw("HTTP/1.1 100 Continue\r\n\r\n" + Reply::status(200, kQueryReply).bytes),
                   Outcome::Success},
        StatusCase{"InterimsThenNotFoundErrorBody",
                   Reply::raw("HTTP/1.1 103 Early Hints\r\n\r\nHTTP/1.1 100 Continue\r\n\r\n" +
                              Reply::status(404, kErrorBody).bytes),
                   Outcome::Server, 404}),
    [](const auto& info) { return std::string(info.param.name); });

// An error inside a 200 reply doesn't fail the call. It is handed to the caller in reply->error,
// with no result beside it.
TEST_F(Calls, ASuccessKeepsTheResultAndTheError) {
  answer(Reply::status(200, R"({"requestId":"r1","error":{"code":"x","message":"y"}})"));
  auto reply = query(transport());
  ASSERT_TRUE(reply) << reply.error().describe();
  EXPECT_FALSE(reply->result.has_value());
  ASSERT_TRUE(reply->error.has_value());
  EXPECT_EQ(reply->error->code, "x");

  answer(Reply::status(200, kQueryReply));
  reply = query(transport());
  ASSERT_TRUE(reply && reply->result);
  // Compared as JSON values, not text. The outer parentheses keep the commas of the braced list
  // from splitting the macro's arguments.
  EXPECT_EQ(*reply->result, (boost::json::object{{"roots", boost::json::array{}}}));
}

// The reply is complete apart from its version, so the version alone decides, and the error
// carries the 2 the server sent.
TEST_F(Calls, AHandshakeReplyOfAnotherVersionIsUnsupported) {
  answer(Reply::status(
      200, R"({"protocolVersion":2,"serverVersion":"1","catalogRevision":"r","clientId":"c1","sessionId":"s1"})"));
  auto reply = handshake(transport());
  ASSERT_THAT(reply, FailsWith<RemoteError::UnsupportedProtocol>());
  EXPECT_EQ(reply.error().as<RemoteError::UnsupportedProtocol>().version, 2u);
}

TEST_F(Calls, AHandshakeErrorReplyIsAServerError) {
  answer(Reply::status(503, kErrorBody));
  auto reply = handshake(transport());
  ASSERT_THAT(reply, FailsWith<RemoteError::Server>());
  EXPECT_EQ(reply.error().as<RemoteError::Server>().status, 503);
}

// --- refused before anything is sent ---------------------------------------------

TEST_F(Calls, AnotherVersionToSendIsRefusedWithoutConnecting) {
  // Versions 2 and 7 differ so that each error can be seen to report the version of its own
  // request.
  auto request = handshake_request();
  request.protocol_version = 2;
  auto envelope = query_envelope();
  envelope.protocol_version = 7;

  // The server is still silent at this point, so a call that did connect would end as TimedOut
  // instead of UnsupportedProtocol.
  auto h = handshake(transport(), request);
  auto q = query(transport(), envelope);
  ASSERT_THAT(h, FailsWith<RemoteError::UnsupportedProtocol>());
  EXPECT_EQ(h.error().as<RemoteError::UnsupportedProtocol>().version, 2u);
  ASSERT_THAT(q, FailsWith<RemoteError::UnsupportedProtocol>());
  EXPECT_EQ(q.error().as<RemoteError::UnsupportedProtocol>().version, 7u);

  // One good call after them: it is the only connection the server ever saw.
  answer(Reply::status(200, kQueryReply));
  // A count taken straight after the refusals could be read before a stray connection was noted.
  // With an answered call in between, a count of 1 means the refused ones opened none.
  ASSERT_TRUE(query(transport()));
  EXPECT_EQ(server_.accepted(), 1u);
}

TEST_F(Calls, ATokenWithALineFeedIsAnInvalidRequestAndNothingConnects) {
  // The server is ready to answer, so a token that slipped through would show up as a successful
  // query.
  answer(Reply::status(200, kQueryReply));
  auto q = query(transport("tok\nx-admin: yes"));
  auto h = handshake(transport("tok\r\n"));
  ASSERT_THAT(q, FailsWith<RemoteError::InvalidRequest>());
  ASSERT_THAT(h, FailsWith<RemoteError::InvalidRequest>());
  // One good call after them: it is the only connection the server ever saw.
  ASSERT_TRUE(query(transport()));
  EXPECT_EQ(server_.accepted(), 1u);
}

TEST_F(Calls, NothingListeningIsATransportError) {
  auto t = transport();
  // The fixture's server keeps running, but the call goes to a port nobody listens on. The refusal
  // must be reported as Transport, not waited out until the limit.
  t.port = HttpServer::closed_port();
  auto reply = query(t);
  ASSERT_THAT(reply, FailsWith<RemoteError::Transport>());
}

// --- deadlines and cancellation ----------------------------------------------------

TEST_F(Calls, AServerThatNeverAnswersTimesOutAtTheDeadlineAndTheConnectionIsClosed) {
  auto t = transport();
  // The upper bound of 2 s below lies under the 3 s of kCallLimit, so the test also shows that
  // this shorter limit ended the call.
  t.query_timeout = 150ms;
  const auto started = Clock::now();
  auto reply = query(t);
  const auto took = Clock::now() - started;
  ASSERT_THAT(reply, FailsWith<RemoteError::TimedOut>());
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 2s);
  // The server may notice the hang-up a little after the call has returned, hence a wait rather
  // than an immediate check.
  EXPECT_TRUE(server_.wait_for_client_closes(1, 2000ms));
}

// The session gives its calls 3 s (its own tests hold it to that); any limit ends
// the call the same way.
TEST_F(Calls, AHandshakeToASilentServerTimesOutAtItsLimit) {
  auto t = transport();
  // The query limit stays at 3 s. Ending before 1300 ms therefore shows that the handshake goes by
  // request_timeout.
  t.request_timeout = 300ms;
  const auto started = Clock::now();
  auto reply = handshake(t);
  const auto took = Clock::now() - started;
  ASSERT_THAT(reply, FailsWith<RemoteError::TimedOut>());
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 1300ms);
  EXPECT_TRUE(server_.wait_for_client_closes(1, 2000ms));
}

// Each call has its own limit: the handshake request_timeout, the query
// query_timeout. Both calls run at once against a silent server, with the two
// limits far apart one way and then the other.
struct LimitCase {
  const char* name;
  Duration request_timeout;
  Duration query_timeout;
};

class CallLimits : public Calls, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(CallLimits, EachCallEndsAtItsOwnLimit) {
  const LimitCase& c = GetParam();
  auto t = transport();
  t.request_timeout = c.request_timeout;
  t.query_timeout = c.query_timeout;

  // Both times are measured from the one shared start, so they can be compared with the limits
  // directly.
  struct Ended {
    bool timed_out = false;
    Duration took{};
  };
  Ended handshake_ended;
  Ended query_ended;
  const auto started = Clock::now();
  // The coroutines reach their captures through the lambda objects. Those stay in scope until
  // run_to_end() returns, so they must be named variables and not temporaries.
  auto both = [&]() -> asio::awaitable<void> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto handshake_call = [&]() -> asio::awaitable<void> {
      auto reply = co_await t.handshake(handshake_request(), caller_);
      handshake_ended = {!reply && reply.error().is<RemoteError::TimedOut>(), Clock::now() - started};
    };
    auto query_call = [&]() -> asio::awaitable<void> {
      auto reply = co_await t.query(query_envelope(), caller_);
      query_ended = {!reply && reply.error().is<RemoteError::TimedOut>(), Clock::now() - started};
    };
    // Waits for both calls. A time-out arrives as a value and not an exception, so the call that
    // ends first doesn't make the operator cancel the other.
    co_await (handshake_call() && query_call());
  };
  testing::run_to_end(io_, both());

  EXPECT_TRUE(handshake_ended.timed_out);
  EXPECT_TRUE(query_ended.timed_out);
  // With limits of 100 ms and 600 ms for handshake and query, the shorter is the handshake: it
  // must take at least 100 ms and less than 600 ms, and the query at least 600 ms and less than 5
  // s.
  const auto& [shorter, longer] = c.request_timeout < c.query_timeout ? std::pair{handshake_ended, query_ended}
                                                                      : std::pair{query_ended, handshake_ended};
  EXPECT_GE(shorter.took, std::min(c.request_timeout, c.query_timeout));
  EXPECT_LT(shorter.took, std::max(c.request_timeout, c.query_timeout));
  EXPECT_GE(longer.took, std::max(c.request_timeout, c.query_timeout));
  EXPECT_LT(longer.took, 5s);
}

// The same pair both ways round: a transport that used one limit for both calls, or mixed them up,
// would fail.
INSTANTIATE_TEST_SUITE_P(Limits, CallLimits,
                         ::testing::Values(LimitCase{"HandshakeShorter", 100ms, 600ms},
                                           LimitCase{"QueryShorter", 600ms, 100ms}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Calls, TheDeadlineCoversReadingTheWholeBody) {
  auto t = transport();
  t.query_timeout = 100ms;
  // The pieces come 20 ms apart, well inside the 100 ms limit. A limit restarted by each read
  // would never run out, so only one that spans the whole call gives TimedOut.
  answer(Reply::status(200, kQueryReply).trickled(1, 20ms));  // about 1 s in all
  auto reply = query(t);
  ASSERT_THAT(reply, FailsWith<RemoteError::TimedOut>());
}

// A peer that sends interim replies without end: the call gives up once past their
// cap instead of parsing heads until its limit (half of it leaves room for a loaded
// machine), and hangs up.
TEST_F(Calls, EndlessInterimRepliesFailTheCallLongBeforeItsLimit) {
  // Each head is 25 bytes, so the repeated block is 2500 bytes and a single read can bring many
  // interim replies at once.
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += "HTTP/1.1 100 Continue\r\n\r\n";
  // The 1 is widened to size_t before the shift, since shifting an int by 40 is undefined. The
  // amount is far more than could be sent before the call's limit.
  answer(Reply::streamed("", hundred, std::size_t{1} << 40));
  const auto started = Clock::now();
  auto reply = query(transport());
  const auto took = Clock::now() - started;
  EXPECT_THAT(reply, FailsWith<RemoteError::Transport>());
  EXPECT_LT(took, kCallLimit / 2);
  EXPECT_TRUE(server_.wait_for_client_closes(1, 2000ms));
}

// The server cancels a token as soon as the request has arrived, from its own
// thread, and then never answers; the call must end at once and hang up.
class CancelledWhileWaiting : public Calls {
 protected:
  // Takes the call as a callable so that the handler is in place before the request goes out. The
  // handler refers to this function's locals, so a test that sends again afterwards must install
  // another one first.
  template <class Call>
  void expect_ends_with(const CancelToken& token, Call call, bool is_closed) {
    // Written on the server's thread and read on this one, hence atomic. It holds a tick count,
    // with 0 meaning that no request arrived.
    std::atomic<Clock::rep> cancelled_at{0};
    server_.set_handler([&](const ReceivedRequest&) {
      // Stored before the cancel: the other way round, the call could end and this thread read 0
      // before the time was written.
      cancelled_at = Clock::now().time_since_epoch().count();
      token.cancel();
      return Reply::never();
    });
    auto reply = call();
    const auto ended = Clock::now();
    if (is_closed) {
      EXPECT_THAT(reply, FailsWith<RemoteError::Closed>());
    } else {
      EXPECT_THAT(reply, FailsWith<RemoteError::Cancelled>());
    }
    // Without a request nothing was cancelled, and the elapsed time below would be counted from
    // the clock's epoch.
    ASSERT_NE(cancelled_at.load(), 0);
    // Not cancelled, the call would wait out its limit: ending in well under half of
    // it tells the two apart with room for a loaded machine.
    EXPECT_LT(ended - Clock::time_point(Clock::duration(cancelled_at.load())), kCallLimit / 2);
    EXPECT_TRUE(server_.wait_for_client_closes(1, 2000ms));
  }
};

TEST_F(CancelledWhileWaiting, TheCallersTokenGivesCancelled) {
  auto t = transport();
  expect_ends_with(
      caller_, [&] { return query(t); }, false);
}

TEST_F(CancelledWhileWaiting, TheTransportsTokenThroughACopyGivesClosed) {
  const auto t = transport();
  // The call runs on the original while the token is cancelled through the clone, which works only
  // if the two share one cancellation state.
  const NativeTransport copy = t.clone();
  expect_ends_with(
      copy.cancel, [&] { return handshake(t); }, true);
  // Every later call through any copy ends the same way, before connecting.
  auto again = query(copy);
  ASSERT_THAT(again, FailsWith<RemoteError::Closed>());
  // A new transport connects: the second connection the server ever saw.
  answer(Reply::status(200, kQueryReply));
  ASSERT_TRUE(query(transport()));
  // The first connection was the cancelled handshake and the second is this query. The refused
  // call in between added none.
  EXPECT_EQ(server_.accepted(), 2u);
}

TEST_F(Calls, AFiveMegabyteResultArrivesWhole) {
  // The letter needs no JSON escape, so the decoded string has as many characters as were sent:
  // 5,242,880.
  const std::string text(5 * 1024 * 1024, 'n');
  answer(Reply::status(200, R"({"requestId":"r1","result":")" + text + R"("})"));
  auto reply = query(transport());
  ASSERT_TRUE(reply) << reply.error().describe();
  ASSERT_TRUE(reply->result && reply->result->is_string());
  EXPECT_EQ(reply->result->as_string().size(), text.size());
}

// --- what an exchange throws ------------------------------------------------------------

TEST_F(Calls, AnAllocationFailingInTheExchangeIsATransportFailure) {
  // Beast reserves the declared body at once; over the ceiling, that throws.
  answer(Reply::status(200, R"({"requestId":"r1","result":")" + std::string(2 * 1024 * 1024, 'n') + R"("})"));
  // Made before the ceiling is set, so that the exchange is what runs into it.
  const auto t = transport();
  // Declared outside the block to outlive the ceiling. Its starting value is a Transport error
  // too, so the text check below is what tells a real failure from a call that never ran.
  Result<protocol::QueryResponse> reply = failure(RemoteError::Transport{"not run"});
  {
    // The ceiling of 1 MiB is half the size of the body. It covers this thread, which runs the
    // call, and ends with the block, so later checks and replies can allocate freely.
    testing::AllocationCeiling ceiling(1024 * 1024);
    reply = query(t);
  }
  ASSERT_THAT(reply, FailsWith<RemoteError::Transport>());
  // The text of bad_alloc differs between standard libraries, so it is taken from a fresh one.
  EXPECT_EQ(reply.error().as<RemoteError::Transport>().text, std::bad_alloc().what());
  // The next call is untouched by it.
  answer(Reply::status(200, kQueryReply));
  EXPECT_TRUE(query(t));
}

// Aborting the task around a call is no failure of the exchange: the task ends at
// once, as aborted tasks do, rather than going on with a Transport error.
TEST_F(Calls, AbortingTheTaskAroundACallEndsTheTask) {
  const auto t = transport();
  // Set after the co_await, so it stays false when the abort ends the task there, and turns true
  // if the call hands back any result, even an error.
  bool returned = false;
  auto task = [&]() -> asio::awaitable<void> {
    [[maybe_unused]] auto reply = co_await t.query(query_envelope(), caller_);
    returned = true;
  };
  TaskHandle handle = spawn_task(io_.get_executor(), task());
  // A stopped context would return from its run functions at once, so it is restarted before each
  // stretch of running.
  io_.restart();
  // Run the call until the server holds its request, then abort it there.
  const auto give_up = Clock::now() + 5s;
  while (!server_.wait_for_requests(1, 0ms) && Clock::now() < give_up) io_.run_one_for(10ms);
  // The loop also ends after five seconds without a request. This makes sure the abort hits a call
  // that is waiting for its reply.
  ASSERT_TRUE(server_.wait_for_requests(1, 0ms));
  handle.abort();
  io_.restart();
  io_.run_for(5s);
  // Stopped means that run_for() ended for lack of work and not because its 5 s ran out: the
  // aborted call left nothing pending.
  EXPECT_TRUE(io_.stopped());
  EXPECT_TRUE(handle.is_finished());
  EXPECT_FALSE(returned);
  EXPECT_TRUE(server_.wait_for_client_closes(1, 2000ms));
}

// --- resources ----------------------------------------------------------------------

using testing::open_descriptors;

TEST_F(Calls, AThousandCallsLeaveNoDescriptorOpen) {
  constexpr int kCalls = 1000;
  // Mostly answered calls; every 100th is never answered and times out.
  std::atomic<int> seen{0};
  // Requests are numbered from 1 as they arrive. Calls run one after another, so this number
  // matches the loop index below, where the first extra call is number 1.
  server_.set_handler(
      [&](const ReceivedRequest&) { return ++seen % 100 == 0 ? Reply::never() : Reply::status(200, kQueryReply); });
  auto t = transport();
  t.query_timeout = 1s;
  auto quick = t;
  // Ten calls time out, so at 20 ms each they add about 200 ms in all. The answered ones keep the
  // roomier 1 s.
  quick.query_timeout = 20ms;

  // One call first, so that lazily opened descriptors (the reactor's) are counted.
  ASSERT_TRUE(query(t));
  // The server lives in the same process, so its end of the connection must be closed too before
  // descriptors are counted.
  ASSERT_TRUE(server_.wait_for_closed(1, 2000ms));
  const std::size_t before = open_descriptors();

  int answered = 0;
  for (int i = 2; i <= kCalls + 1; ++i) {
    // The short limit goes to just those calls the server leaves unanswered: 100, 200 and so on up
    // to 1000.
    auto reply = query(i % 100 == 0 ? quick : t);
    if (reply) ++answered;
  }
  // Indices 2 to 1001 hold ten multiples of 100, so 990 of the 1000 calls are answered.
  EXPECT_EQ(answered, kCalls - kCalls / 100);
  // The one extra is the call made before the count, which gives 1001 connections. Counting before
  // all are closed would include sockets still on their way out.
  ASSERT_TRUE(server_.wait_for_closed(kCalls + 1, 5000ms));
  EXPECT_EQ(open_descriptors(), before);
}

}  // namespace calls_test
}  // namespace tarnwick::remote

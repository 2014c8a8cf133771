/*
 * Opens event streams against a scripted WebSocket server and checks what the reader gets, where
 * the stream's position ends up and what the server saw. A test gives a WsServer its script, often
 * through play or reply, opens a stream with the fixture's open or open_ok, and pulls frames with
 * next. A read ends in one of three ways: a frame, an empty optional for the end of the stream, or
 * a RemoteError. The client side moves only while the fixture's io_context is being run, so a
 * timer that is to cancel a token must be armed before the blocking call it interrupts. What the
 * server notices afterwards is mostly awaited with wait_until, since it may lag behind the client.
 */
#include "remote/streams.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "support/remote_error.hpp"
#include "support/run.hpp"
#include "support/ws_server.hpp"

namespace tarnwick::remote {
namespace streams_test {

namespace asio = boost::asio;
using testing::FailsWith;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::WsHandshake;
using testing::WsScript;
using testing::WsServer;
using testing::WsStep;
using Position = EventStream::Position;

// Text for assertion messages. A read that ended the stream also prints "a value", because an
// empty optional is still a successful Result; only a RemoteError is described in detail.
template <class T>
std::string describe(const Result<T>& result) {
  return result ? std::string("a value") : result.error().describe();
}

// Builds the smallest `changes` frame that decodes: without the `progress` list it would not, as
// the case KnownFrameThatDoesNotDecode shows. The generation is pasted in unescaped, so it must
// hold no quotes or backslashes. The vault is fixed to v1, the one vault_subscription asks for.
std::string changes_frame(std::string_view generation, std::uint64_t cursor, int version = 1) {
  return R"({"type":"changes","protocolVersion":)" + std::to_string(version) +
         R"(,"vaultInstanceId":"v1","generation":")" + std::string(generation) + R"(","cursor":)" +
         std::to_string(cursor) + R"(,"changes":[],"progress":[]})";
}

// The steps are copied into a new script at each handshake, so every connection to the same server
// plays the whole list from its start.
WsServer::Scripter play(std::vector<WsStep> steps) {
  return [steps = std::move(steps)](const WsHandshake&) {
    WsScript script;
    script.steps = steps;
    return script;
  };
}

// Sets how the handshake is answered and leaves the steps as a default script has them.
WsServer::Scripter reply(WsScript::Reply answer) {
  return [answer](const WsHandshake&) {
    WsScript script;
    script.reply = answer;
    return script;
  };
}

// Has no resume generation, so a stream opened with it starts from the position {nullopt, 0}.
// Tests that need a resume position fill in the two last fields.
EventSubscription vault_subscription() {
  return EventSubscription{.client_id = "c1",
                           .session_id = "s1",
                           .vault_instance_id = "v1",
                           .resume_generation = std::nullopt,
                           .resume_cursor = 0};
}

// Cancels `token` after `delay`, on the context's own thread.
void cancel_later(asio::io_context& io, CancelToken token, Clock::duration delay) {
  // The handler holds the shared pointer to its own timer, which keeps the timer alive after this
  // function returns. Without that the timer would be destroyed here and its wait aborted at once,
  // and as the handler ignores the error code, the token would fire far too early.
  auto timer = std::make_shared<asio::steady_timer>(io, delay);
  timer->async_wait([timer, token](boost::system::error_code) { token.cancel(); });
}

// Base of the tests here, the parametrised ones included: it owns the io_context and the caller's
// token, and turns the stream's coroutines into blocking calls.
class EventStreamTest : public ::testing::Test {
 protected:
  // Tests of a cancellation pass 30s as the request timeout, so that the deadline cannot be what
  // ends the operation; the test of the deadline passes 300ms.
  NativeTransport transport_for(const WsServer& server, Duration request_timeout = 3s) const {
    NativeTransport transport;
    transport.token = "tok";
    transport.port = server.port();
    transport.request_timeout = request_timeout;
    transport.query_timeout = 3s;
    return transport;
  }

  // Dereferencing the optional needs no check: optional_open has no path that returns it empty.
  Result<EventStream> open(const NativeTransport& transport, const EventSubscription& subscription) {
    return *testing::run_to_end(io_, optional_open(transport, subscription, caller_));
  }

  // A stream has no empty state, and co_spawn wants one for its result.
  static asio::awaitable<std::optional<Result<EventStream>>> optional_open(NativeTransport transport,
                                                                           EventSubscription subscription,
                                                                           CancelToken caller) {
    // The parameters are taken by value, so the coroutine's frame holds its own copies for as long
    // as the opening is suspended.
    co_return co_await open_events(transport, subscription, caller);
  }

  // Opens a stream of the default subscription, which must succeed.
  EventStream open_ok(const WsServer& server, EventSubscription subscription = vault_subscription()) {
    // Throws where a test would use ASSERT_TRUE, because the fatal assertions of GoogleTest need a
    // function that returns void. The exception leaves the test body and fails the test with the
    // error's description.
    auto stream = open(transport_for(server), subscription);
    if (!stream) throw std::runtime_error("open_events failed: " + describe(stream));
    return std::move(*stream);
  }

  // Runs a single read to its end with the fixture's token. A test that reads with another caller
  // token has to call next_frame itself.
  Result<std::optional<protocol::EventStreamFrame>> next(EventStream& stream) {
    return testing::run_to_end(io_, stream.next_frame(caller_));
  }

  // Streams and timers in the tests are locals, so they are destroyed before this member, whose
  // services they use.
  asio::io_context io_{1};
  // The same token serves the opening and each read made through next; once it is cancelled, the
  // fixture cannot read successfully any more.
  CancelToken caller_;
};

// --- the request --------------------------------------------------------------

struct TargetCase {
  const char* name;
  EventSubscription subscription;
  // The expected path and query, byte for byte, with the parameters in this order.
  std::string target;
};

// Whether a generation is set decides if the position is sent: a cursor of 5 without one is
// dropped, while a cursor of 0 with one is sent as cursor=0. The cursor 18446744073709551615 is
// the largest 64-bit unsigned value, which a signed integer or a double on the way would spoil.
// Escapes work on UTF-8 bytes, so é becomes %C3%A9.
const TargetCase kTargets[] = {
    {"NoResumePosition", vault_subscription(), "/v1/events?clientId=c1&sessionId=s1&vaultInstanceId=v1"},
    {"ResumePosition",
     {.client_id = "c1",
      .session_id = "s1",
      .vault_instance_id = "v1",
      .resume_generation = "g7",
      .resume_cursor = 18446744073709551615u},
     "/v1/events?clientId=c1&sessionId=s1&vaultInstanceId=v1&generation=g7&cursor=18446744073709551615"},
    {"CursorWithoutGenerationIsNotSent",
     {.client_id = "c1",
      .session_id = "s1",
      .vault_instance_id = "v1",
      .resume_generation = std::nullopt,
      .resume_cursor = 5},
     "/v1/events?clientId=c1&sessionId=s1&vaultInstanceId=v1"},
    {"SpacesAndAmpersandsAreEncoded",
     {.client_id = "a b&c=d",
      .session_id = "s/1?",
      .vault_instance_id = "v é",
      .resume_generation = "g 1&x",
      .resume_cursor = 0},
     "/v1/events?clientId=a%20b%26c%3Dd&sessionId=s%2F1%3F&vaultInstanceId=v%20%C3%A9"
     "&generation=g%201%26x&cursor=0"},
};

class RequestTarget : public EventStreamTest, public ::testing::WithParamInterface<TargetCase> {};

// Compares the target twice, as the function builds it and as it arrives in the handshake, so a
// change made between the two would show.
TEST_P(RequestTarget, ReachesTheServerExactly) {
  const TargetCase& c = GetParam();
  EXPECT_EQ(event_stream_target(c.subscription), c.target);

  WsServer server;
  auto stream = open(transport_for(server), c.subscription);
  ASSERT_TRUE(stream) << describe(stream);
  const auto handshakes = server.handshakes();
  ASSERT_EQ(handshakes.size(), 1u);
  EXPECT_EQ(handshakes[0].target, c.target);
  // What the server decodes is what the client meant, whatever the characters.
  EXPECT_EQ(handshakes[0].query("clientId"), c.subscription.client_id);
  EXPECT_EQ(handshakes[0].query("vaultInstanceId"), c.subscription.vault_instance_id);
  // The field is optional, so the cases without a generation expect the parameter to be missing
  // from the request, not present and empty.
  EXPECT_EQ(handshakes[0].query("generation"), c.subscription.resume_generation);
}

// The case's name becomes part of the test's name, so it must be unique within its table and hold
// nothing but letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Targets, RequestTarget, ::testing::ValuesIn(kTargets),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(EventStreamTest, HandshakeNamesLocalhostAndCarriesTheBearerToken) {
  WsServer server;
  auto transport = transport_for(server);
  // The space and the slash must arrive as they are: the token goes into a header, where the
  // percent-encoding of the query does not apply.
  transport.token = "secret token/1";
  ASSERT_TRUE(open(transport, vault_subscription()));

  const auto handshakes = server.handshakes();
  ASSERT_EQ(handshakes.size(), 1u);
  const WsHandshake& h = handshakes[0];
  EXPECT_EQ(h.header("Host"), "localhost");  // no port, though the socket went to 127.0.0.1:port
  EXPECT_EQ(h.header("Authorization"), "Bearer secret token/1");
  // Walks the full header list, because a lookup by name need not reveal a second header of the
  // same name. The two usual spellings are counted.
  int authorizations = 0;
  for (const auto& [name, value] : h.headers) authorizations += name == "Authorization" || name == "authorization";
  EXPECT_EQ(authorizations, 1);
  EXPECT_EQ(h.header("Upgrade"), "websocket");
  EXPECT_EQ(h.header("Connection"), "Upgrade");  // as RFC 6455 spells it, capital U
  EXPECT_EQ(h.header("Sec-WebSocket-Version"), "13");
  // The client offers no subprotocol and no extension, so message compression is not negotiated
  // either.
  EXPECT_FALSE(h.header("Sec-WebSocket-Protocol"));
  EXPECT_FALSE(h.header("Sec-WebSocket-Extensions"));
}

struct TokenCase {
  const char* name;
  std::string token;
  // False means that open must fail with InvalidRequest before it connects.
  bool valid;
};

// A line feed or carriage return in the token would end the header line, so control characters are
// refused, with the tab as the exception; bytes from 0x80 up pass. The NUL case gives its length
// of 4, as a plain literal would stop at "to".
const TokenCase kTokens[] = {
    {"LineFeed", "tok\nX-Injected: 1", false}, {"CarriageReturn", "tok\r", false},
    {"Nul", std::string("to\0k", 4), false},   {"Delete", "tok\x7f", false},
    {"TabIsAllowed", "to\tk", true},           {"HighBytesAreAllowed", "t\xc3\xa9k", true},
};

class BearerToken : public EventStreamTest, public ::testing::WithParamInterface<TokenCase> {};

TEST_P(BearerToken, IsCheckedBeforeAnyConnection) {
  const TokenCase& c = GetParam();
  WsServer server;
  auto transport = transport_for(server);
  transport.token = c.token;
  auto stream = open(transport, vault_subscription());
  if (c.valid) {
    ASSERT_TRUE(stream) << describe(stream);
    EXPECT_EQ(server.handshakes().at(0).header("Authorization"), "Bearer " + c.token);
  } else {
    ASSERT_THAT(stream, FailsWith<RemoteError::InvalidRequest>());
    // One good stream after it: it is the only connection the server ever saw.
    transport.token = "tok";
    // A count of zero read straight after the failure could miss a connection the server had yet
    // to accept. With a complete handshake behind it, a stray connection would raise the count to
    // 2.
    ASSERT_TRUE(open(transport, vault_subscription()));
    EXPECT_EQ(server.accepted(), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(Tokens, BearerToken, ::testing::ValuesIn(kTokens),
                         [](const auto& info) { return std::string(info.param.name); });

// --- opening: failures, deadline, tokens ---------------------------------------

TEST_F(EventStreamTest, NothingListeningIsATransportError) {
  // A port that is bound but never listened on refuses connections.
  asio::ip::tcp::acceptor bound(io_);
  bound.open(asio::ip::tcp::v4());
  // Port 0 lets the system choose a free port, read back below. The acceptor stays in scope until
  // the test ends, which keeps the port from being given to another listener.
  bound.bind({asio::ip::address_v4::loopback(), 0});
  NativeTransport transport;
  transport.token = "tok";
  transport.port = bound.local_endpoint().port();
  transport.request_timeout = 3s;
  auto stream = open(transport, vault_subscription());
  ASSERT_THAT(stream, FailsWith<RemoteError::Transport>());
}

TEST_F(EventStreamTest, RefusedHandshakeIsATransportError) {
  WsServer server(reply(WsScript::Reply::Refuse));
  auto stream = open(transport_for(server), vault_subscription());
  ASSERT_THAT(stream, FailsWith<RemoteError::Transport>());
}

TEST_F(EventStreamTest, UnansweredHandshakeTimesOutAtTheRequestTimeoutAndCloses) {
  WsServer server(reply(WsScript::Reply::Never));
  const auto started = Clock::now();
  // The limit of 300ms is far below the 3s checked afterwards, so the two bounds together place
  // the end at the request timeout.
  auto stream = open(transport_for(server, 300ms), vault_subscription());
  const auto took = Clock::now() - started;
  ASSERT_THAT(stream, FailsWith<RemoteError::TimedOut>());
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3s);
  // The request did reach the server, so the time ran out while waiting for the answer and not
  // while connecting.
  EXPECT_EQ(server.handshakes().size(), 1u);
  EXPECT_TRUE(server.wait_until([&] { return server.client_closes() == 1; }));
}

// Whether the token fires during open_events or during the first next_frame.
enum class Phase { Opening, Reading };
enum class Which { Caller, Transport };

struct CancelCase {
  const char* name;
  Phase phase;
  Which which;
};

const CancelCase kCancels[] = {
    {"CallerWhileOpening", Phase::Opening, Which::Caller},
    {"TransportWhileOpening", Phase::Opening, Which::Transport},
    {"CallerWhileReading", Phase::Reading, Which::Caller},
    {"TransportWhileReading", Phase::Reading, Which::Transport},
};

class Cancellation : public EventStreamTest, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(Cancellation, EndsPromptlyAndClosesTheConnection) {
  const CancelCase& c = GetParam();
  // A server that is silent: unanswered while opening, no messages while reading.
  WsServer server(reply(c.phase == Phase::Opening ? WsScript::Reply::Never : WsScript::Reply::Upgrade));
  const auto transport = transport_for(server, 30s);
  // A copy of one of the two tokens. Cancelling it has to reach the original, so the test relies
  // on copies of a CancelToken sharing their state.
  const CancelToken token = c.which == Which::Caller ? caller_ : transport.cancel;

  const auto started = Clock::now();
  // A Result must hold something from the start; this error is replaced in both branches, and
  // would match neither expectation below if it were not.
  Result<std::optional<protocol::EventStreamFrame>> outcome = failure(RemoteError::Transport{"not run"});
  if (c.phase == Phase::Opening) {
    // Armed before open, which blocks until the opening has ended. The delay leaves the handshake
    // time to get under way.
    cancel_later(io_, token, 100ms);
    auto stream = open(transport, vault_subscription());
    ASSERT_FALSE(stream);
    // The two Results have different value types, so the error is taken out and wrapped again for
    // the shared checks below.
    outcome = Unexpected<RemoteError>{stream.error()};
  } else {
    auto stream = open(transport, vault_subscription());
    ASSERT_TRUE(stream) << describe(stream);
    // Armed after the opening, so that the 100ms run during the read and cannot cut the handshake
    // short.
    cancel_later(io_, token, 100ms);
    outcome = next(*stream);
  }
  const auto took = Clock::now() - started;

  // The error tells who withdrew: the caller's token gives Cancelled, the transport's gives
  // Closed.
  if (c.which == Which::Caller) {
    EXPECT_THAT(outcome, FailsWith<RemoteError::Cancelled>());
  } else {
    EXPECT_THAT(outcome, FailsWith<RemoteError::Closed>());
  }
  EXPECT_LT(took, 3s);
  EXPECT_TRUE(server.wait_until([&] { return server.client_closes() == 1; }));
}

INSTANTIATE_TEST_SUITE_P(Tokens, Cancellation, ::testing::ValuesIn(kCancels),
                         [](const auto& info) { return std::string(info.param.name); });

// A stream that has read a frame already, whose next read is cancelled: by the
// caller's token of every read, by a caller's token new to this read, or by the
// transport's; while the read waits, or before it starts.
enum class Caller { Same, New };
enum class When { DuringTheRead, BeforeTheRead };

struct LaterCancelCase {
  const char* name;
  Which which;
  // Same reuses the token the stream was opened and first read with; New hands the later reads a
  // token the stream has not met before.
  Caller caller;
  When when;
};

const LaterCancelCase kLaterCancels[] = {
    {"CallerDuringTheRead", Which::Caller, Caller::Same, When::DuringTheRead},
    {"NewCallerDuringTheRead", Which::Caller, Caller::New, When::DuringTheRead},
    {"TransportDuringTheRead", Which::Transport, Caller::Same, When::DuringTheRead},
    {"TransportWithANewCallerDuringTheRead", Which::Transport, Caller::New, When::DuringTheRead},
    {"CallerBeforeTheRead", Which::Caller, Caller::Same, When::BeforeTheRead},
    {"NewCallerBeforeTheRead", Which::Caller, Caller::New, When::BeforeTheRead},
    {"TransportBeforeTheRead", Which::Transport, Caller::Same, When::BeforeTheRead},
};

class LaterCancellation : public EventStreamTest, public ::testing::WithParamInterface<LaterCancelCase> {};

// Covers reads after the first one, where a stream that kept listening to the tokens of its
// opening or of its first read would miss a new caller's token.
TEST_P(LaterCancellation, EndsTheReadWithTheTokensError) {
  const LaterCancelCase& c = GetParam();
  WsServer server(play({WsStep::text(changes_frame("g1", 1))}));  // then silent
  const auto transport = transport_for(server, 30s);
  auto opened = open(transport, vault_subscription());
  ASSERT_TRUE(opened) << describe(opened);
  EventStream& stream = *opened;
  auto first = next(stream);
  ASSERT_TRUE(first && *first) << describe(first);

  // A default-constructed token is independent of caller_, so cancelling it leaves caller_ as it
  // was.
  const CancelToken caller = c.caller == Caller::Same ? caller_ : CancelToken();
  const CancelToken token = c.which == Which::Caller ? caller : transport.cancel;
  // Cancelling here means that the token has fired before next_frame is called; the other branch
  // lets the read wait for about 100ms first.
  if (c.when == When::BeforeTheRead) {
    token.cancel();
  } else {
    cancel_later(io_, token, 100ms);
  }
  const auto started = Clock::now();
  // Calls next_frame directly, since the fixture's next would pass caller_ even in the cases with
  // a new token.
  auto outcome = testing::run_to_end(io_, stream.next_frame(caller));
  const auto took = Clock::now() - started;
  // Every later read reports the token too, at once.
  auto later = testing::run_to_end(io_, stream.next_frame(caller));
  if (c.which == Which::Caller) {
    EXPECT_THAT(outcome, FailsWith<RemoteError::Cancelled>());
    EXPECT_THAT(later, FailsWith<RemoteError::Cancelled>());
  } else {
    EXPECT_THAT(outcome, FailsWith<RemoteError::Closed>());
    EXPECT_THAT(later, FailsWith<RemoteError::Closed>());
  }
  EXPECT_LT(took, 3s);
  if (c.when == When::DuringTheRead) {
    // The stream is still held by `opened` at this point, so the close comes from the cancelled
    // read and not from the stream's destruction.
    EXPECT_TRUE(server.wait_until([&] { return server.client_closes() == 1; }));
  }
}

INSTANTIATE_TEST_SUITE_P(Tokens, LaterCancellation, ::testing::ValuesIn(kLaterCancels),
                         [](const auto& info) { return std::string(info.param.name); });

// A read withdrawn through Asio (the task around it cancelled) ends with the
// cancellation's exception, and lets the connection go.
TEST_F(EventStreamTest, AReadCancelledThroughAsioEndsWithTheAbortAndClosesTheConnection) {
  WsServer server;  // silent once open
  auto stream = open_ok(server);
  asio::cancellation_signal signal;
  bool done = false;
  std::exception_ptr error;
  // Binding the slot to the completion handler is what lets signal.emit reach the spawned
  // coroutine and the operation it is waiting in. The stream is a local used by that coroutine, so
  // the context must run until the read has completed.
  asio::co_spawn(io_, stream.next_frame(caller_),
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, auto) {
                   done = true;
                   error = e;
                 }));
  asio::steady_timer timer(io_, 100ms);
  timer.async_wait([&signal](boost::system::error_code) { signal.emit(asio::cancellation_type::terminal); });
  // Bounds the test: a read that ignored the signal would leave `done` false after 5s instead of
  // hanging.
  io_.run_for(5s);
  ASSERT_TRUE(done);
  ASSERT_TRUE(error);
  // This way of stopping a read does not produce a Result with an error as the tokens do; it
  // surfaces as an exception. One of another type would leave the test body and fail it.
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
  EXPECT_TRUE(server.wait_until([&] { return server.client_closes() == 1; }));
}

// --- reading -------------------------------------------------------------------

TEST_F(EventStreamTest, PingIsAnsweredWithTheSamePayloadAndReadingGoesOn) {
  WsServer server(play({WsStep::ping("abc"), WsStep::text(changes_frame("g1", 1))}));
  auto stream = open_ok(server);
  auto frame = next(stream);
  ASSERT_TRUE(frame && *frame) << describe(frame);
  EXPECT_EQ(protocol::cursor(**frame), 1u);
  // The read may return before the server has taken in the pong, hence the wait before comparing
  // payloads.
  ASSERT_TRUE(server.wait_until([&] { return !server.pongs().empty(); }));
  EXPECT_EQ(server.pongs(), std::vector<std::string>{"abc"});
}

// What the socket writes has one second, the same for its own messages and for the
// answers the WebSocket layer writes by itself; the tests below shorten it.
TEST_F(EventStreamTest, AnOpenedStreamGivesWhatItWritesOneSecond) {
  EXPECT_EQ(kEventSendLimit, 1s);
  // Default-constructed limits stand for what a stream gets when nobody calls set_time_limits.
  const NativeEventSocket::TimeLimits shipped;
  EXPECT_EQ(shipped.send, kEventSendLimit);
  EXPECT_EQ(shipped.reply, kEventSendLimit);
  WsServer server(play({}));
  auto stream = open_ok(server);
  EXPECT_EQ(stream.socket().time_limits(), shipped);
}

TEST_F(EventStreamTest, PongThatCannotBeWrittenWithinItsLimitEndsTheStream) {
  // The server floods pings and reads nothing: the pongs fill the socket buffers
  // until one of them can no longer be written.
  WsServer server([](const WsHandshake&) {
    WsScript script;
    script.read_client = false;
    // Pings of 125 bytes, unmasked as a server sends them, a thousand to a write.
    std::string pings;
    // 0x89 marks a final ping frame and 0x7d is its length, 125, the most a control frame may
    // carry. With the two header bytes a ping takes 127 bytes, so a thousand make 127,000.
    for (int i = 0; i < 1000; ++i) pings += "\x89\x7d" + std::string(125, 'p');
    script.steps = {WsStep::raw(pings, 10'000)};
    return script;
  });
  auto stream = open_ok(server);
  // Shortens the reply limit and keeps the one for the socket's own messages, as pongs are answers
  // the WebSocket layer writes by itself.
  stream.socket().set_time_limits({.send = kEventSendLimit, .reply = 100ms});
  auto outcome = next(stream);
  ASSERT_THAT(outcome, FailsWith<RemoteError::TimedOut>());
}

// The binary message holds a valid frame on purpose: if it were decoded, the read would return
// generation g0 instead of g1.
TEST_F(EventStreamTest, BinaryMessageIsSkippedWithinTheSameCall) {
  WsServer server(play({WsStep::binary(changes_frame("g0", 99)), WsStep::text(changes_frame("g1", 1))}));
  auto stream = open_ok(server);
  auto frame = next(stream);
  ASSERT_TRUE(frame && *frame) << describe(frame);
  EXPECT_EQ(protocol::generation(**frame), "g1");
}

TEST_F(EventStreamTest, ProtocolViolationIsATransportError) {
  // A text message whose bytes are not UTF-8.
  WsServer server(play({WsStep::raw("\x81\x02\xc3\x28")}));
  auto stream = open_ok(server);
  auto outcome = next(stream);
  ASSERT_THAT(outcome, FailsWith<RemoteError::Transport>());
}

// A text frame padded with trailing whitespace (which JSON allows) to `size` bytes.
std::string frame_of_size(std::size_t size) {
  std::string frame = changes_frame("g1", 1);
  // Resizing also shortens: a size below the frame's own length would cut the JSON, so callers
  // must ask for more than that.
  frame.resize(size, ' ');
  return frame;
}

// The cap is inclusive; the next test takes the same frame one byte further.
TEST_F(EventStreamTest, AMessageOfExactlyTheCapIsRead) {
  WsServer server(play({WsStep::text(frame_of_size(kMaxEventMessageBytes))}));
  auto stream = open_ok(server);
  auto frame = next(stream);
  ASSERT_TRUE(frame && *frame) << describe(frame);
  EXPECT_EQ(protocol::cursor(**frame), 1u);
}

TEST_F(EventStreamTest, AMessageOverTheCapEndsTheStreamWithAnError) {
  // As one frame, and as fragments that only together pass the cap.
  // A first fragment of 1024 bytes (a 16-bit length), then the last one, whose
  // 64-bit length brings the message to one byte over the cap.
  const std::string fragments = std::string("\x01\x7e\x04\x00", 4) + std::string(1024, ' ');
  std::string tail = "\x80\x7f" + std::string(8, '\0');
  // The two fragments add up to the cap plus one: 1024 bytes have been sent in the first, the rest
  // follows here.
  const std::size_t rest = kMaxEventMessageBytes + 1 - 1024;
  // Writes the length in network byte order, the highest byte in tail[2] and the lowest in
  // tail[9]. A rest of 0x0102 would put 0x01 in tail[8] and 0x02 in tail[9].
  for (int i = 0; i < 8; ++i) tail[2 + i] = static_cast<char>((rest >> (8 * (7 - i))) & 0xff);
  tail += std::string(rest, ' ');
  const WsStep ways[] = {WsStep::text(frame_of_size(kMaxEventMessageBytes + 1)), WsStep::raw(fragments + tail)};
  for (const WsStep& way : ways) {
    // The valid frame behind the oversized message would come back if the reader skipped that
    // message and went on; an error is expected instead.
    WsServer server(play({way, WsStep::text(changes_frame("g1", 2))}));
    auto stream = open_ok(server);
    auto outcome = next(stream);
    ASSERT_THAT(outcome, FailsWith<RemoteError::Transport>()) << "a frame came back";
  }
}

// The service sends a Close and then neither closes the connection nor says
// anything more. The stream ends within the one second its answer may take, and
// the connection is closed from this side.
TEST_F(EventStreamTest, ACloseThatTheServiceNeverFollowsWithItsHangUpStillEndsTheStream) {
  WsServer server([](const WsHandshake&) {
    WsScript script;
    script.read_client = false;
    // A Close with the code 1000, as a server sends it (unmasked).
    script.steps = {WsStep::text(changes_frame("g1", 1)), WsStep::raw(std::string("\x88\x02\x03\xe8", 4)),
                    WsStep::drain()};
    return script;
  });
  auto stream = open_ok(server);
  auto first = next(stream);
  ASSERT_TRUE(first && *first) << describe(first);

  const auto started = Clock::now();
  auto end = testing::run_to_end(io_, stream.next_frame(caller_), 5s);
  const auto took = Clock::now() - started;
  // A Close from the service is an ordinary end: the read succeeds and its optional is empty.
  ASSERT_TRUE(end) << describe(end);
  EXPECT_FALSE(*end);
  // Allows the one second that the answer may take and half a second for everything else.
  EXPECT_LT(took, 1500ms);
  EXPECT_TRUE(server.wait_until([&] { return server.client_closes() == 1; }, 1500ms));
}

// Our answer to the service's Close has its time limit too. Here it cannot be
// written: a long message of ours fills the socket buffers of a service that reads
// nothing, and its own limit is made long. The Close arriving behind it ends the
// stream once the answer's limit has passed, not once the message gives up. With
// two limits, so that it is the answer's that tells.
TEST_F(EventStreamTest, OurAnswerToACloseIsGivenUpAtItsLimit) {
  using Kind = NativeEventSocket::MessageKind;
  for (const Clock::duration limit : {Clock::duration(400ms), Clock::duration(100ms)}) {
    WsServer server([](const WsHandshake&) {
      WsScript script;
      script.read_client = false;
      // The pause gives our long message time to fill the buffers before the Close arrives behind
      // it.
      script.steps = {WsStep::text(changes_frame("g1", 1)), WsStep::wait(500ms),
                      WsStep::raw(std::string("\x88\x02\x03\xe8", 4))};
      return script;
    });
    // 64 shifted left by 20 is 67,108,864 bytes, or 64 MiB, meant to be more than the socket
    // buffers on both ends take in.
    NativeEventSocket::Message message{Kind::Binary, std::string(std::size_t{64} << 20, 'x')};
    auto stream = open_ok(server);
    // The 30s for the message lie far beyond the bounds checked below, so an end within them
    // cannot come from that limit.
    stream.socket().set_time_limits({.send = 30s, .reply = limit});
    auto first = next(stream);
    ASSERT_TRUE(first && *first) << describe(first);

    // Shared with the completion handler, which may still be waiting in io_ when a failed
    // assertion leaves this scope. The optional stays empty until the send has finished.
    auto sent = std::make_shared<std::optional<Result<void>>>();
    // Only queues the send; it makes progress once the read below runs the context, so both share
    // the connection from then on.
    asio::co_spawn(io_, stream.socket().send(std::move(message)),
                   [sent](std::exception_ptr, Result<void> result) { *sent = std::move(result); });
    const auto started = Clock::now();
    auto end = testing::run_to_end(io_, stream.next_frame(caller_), 10s);
    const auto took = Clock::now() - started;
    ASSERT_TRUE(end) << describe(end);
    EXPECT_FALSE(*end);
    // The Close comes some 500 ms after the read starts; our answer then has `limit`.
    EXPECT_GE(took, limit);
    // With the Close at about 500 ms, a limit of 400 ms ends the read at about 900 ms and one of
    // 100 ms at about 600 ms. The accepted ranges are 400 ms to 2.4 s and 100 ms to 2.1 s.
    EXPECT_LT(took, limit + 2s);
    const auto given_up = Clock::now() + 2s;
    // The read may end before the send's handler has run, so the context is stepped on until the
    // handler has stored its result. run_one_until returns 0 when the time is up or no work is
    // left, which ends the loop in either case.
    while (!sent->has_value() && io_.run_one_until(given_up) > 0) {
    }
    ASSERT_TRUE(sent->has_value()) << "the message is given up with the connection";
    EXPECT_FALSE(**sent) << "the message could not have been written whole";
  }
}

// Control frames that pile up within one read (each answered at once) are handed
// out as the latest few only, never held without bound.
TEST_F(EventStreamTest, ControlFramesPiledUpInOneReadKeepOnlyTheLatest) {
  // Ten times the cap, so that nine tenths of the pings have to be dropped from the queue.
  constexpr std::size_t kPings = 10 * kMaxQueuedControlFrames;
  std::vector<WsStep> steps;
  for (std::size_t i = 0; i < kPings; ++i) steps.push_back(WsStep::ping(std::to_string(i)));
  steps.push_back(WsStep::text(changes_frame("g1", 1)));
  WsServer server(play(steps));
  auto stream = open_ok(server);

  using Kind = NativeEventSocket::MessageKind;
  std::vector<std::string> pings;
  // Reads from the socket itself, because next_frame hands out frames and would not show the
  // pings. The text message comes last and ends the loop.
  while (true) {
    auto message = testing::run_to_end(io_, stream.socket().next());
    ASSERT_TRUE(message && *message) << describe(message);
    if ((*message)->kind == Kind::Text) break;
    ASSERT_EQ((*message)->kind, Kind::Ping);
    pings.push_back((*message)->payload);
  }
  std::vector<std::string> latest;
  // The payloads are the pings' indexes, so with a cap of N the ones from 9N to 10N - 1 must
  // remain, in the order they were sent.
  for (std::size_t i = kPings - kMaxQueuedControlFrames; i < kPings; ++i) latest.push_back(std::to_string(i));
  EXPECT_EQ(pings, latest);
  // Dropping a ping from the queue does not drop its answer: the server gets a pong for each one.
  EXPECT_TRUE(server.wait_until([&] { return server.pongs().size() == kPings; }));
}

struct EndCase {
  const char* name;
  WsStep ending;
};

class EndOfStream : public EventStreamTest, public ::testing::WithParamInterface<EndCase> {};

// An orderly Close and a connection that just drops look the same to the reader: success with an
// empty optional.
TEST_P(EndOfStream, IsNotAnError) {
  WsServer server(play({WsStep::text(changes_frame("g1", 1)), GetParam().ending}));
  auto stream = open_ok(server);
  auto first = next(stream);
  ASSERT_TRUE(first && *first) << describe(first);
  auto end = next(stream);
  ASSERT_TRUE(end) << describe(end);
  EXPECT_FALSE(*end);
}

INSTANTIATE_TEST_SUITE_P(Endings, EndOfStream,
                         ::testing::Values(EndCase{"CloseMessage", WsStep::close("bye")},
                                           EndCase{"ConnectionDropped", WsStep::drop()}),
                         [](const auto& info) { return std::string(info.param.name); });

// One message after a resume position of g1/3, then the end of the stream.
struct FrameCase {
  const char* name;
  std::string message;
  // Consulted only when neither an unsupported version nor a decode error is expected.
  bool returned;                             // a frame comes back (else: skipped, or an error)
  std::optional<std::uint32_t> unsupported;  // UnsupportedProtocol with this version
  bool decode_error;
  Position position;  // afterwards
};

// Must match the resume position that FrameHandling puts into its subscription.
const Position kResumed{"g1", 3};

// For an unknown type the version is checked first: one that is missing, negative, fractional or
// not a number counts as 0 and is unsupported. A large one is cut to its low 32 bits, so
// 4294967297 (2^32 + 1) passes as 1 and 9223372036854775810 (2^63 + 2) fails as 2. At version 1
// the frame is skipped, and it moves the position only if it has both a text generation and a
// numeric cursor.
const FrameCase kFrames[] = {
    {"KnownFrameMovesThePosition", changes_frame("g7", 42), true, std::nullopt, false, {"g7", 42}},
    {"KnownFrameOfVersion2", changes_frame("g7", 42, 2), false, 2, false, kResumed},
    {"KnownFrameOfVersion0", changes_frame("g7", 42, 0), false, 0, false, kResumed},
    {"RepeatedKeyKeepsTheLast",
     R"({"type":"event","protocolVersion":1,"generation":"g2","cursor":1,"event":null,"cursor":9})",
     true,
     std::nullopt,
     false,
     {"g2", 9}},
    {"KnownFrameThatDoesNotDecode",
     R"({"type":"changes","protocolVersion":1,"vaultInstanceId":"v1","generation":"g","cursor":1,"changes":[]})", false,
     std::nullopt, true, kResumed},
    {"NotJson", R"({"type":"changes",)", false, std::nullopt, true, kResumed},
    {"CapitalEventAtVersion1IsSkipped", R"({"type":"Event","protocolVersion":1,"generation":"g8"})", false,
     std::nullopt, false, kResumed},
    {"CapitalEventAtVersion2", R"({"type":"Event","protocolVersion":2})", false, 2, false, kResumed},
    {"UnknownTypeWithoutVersion", R"({"type":"Event"})", false, 0, false, kResumed},
    {"UnknownTypeVersionAsText", R"({"type":"later","protocolVersion":"1"})", false, 0, false, kResumed},
    {"UnknownTypeNegativeVersion", R"({"type":"later","protocolVersion":-1})", false, 0, false, kResumed},
    {"UnknownTypeFractionalVersion", R"({"type":"later","protocolVersion":1.0})", false, 0, false, kResumed},
    {"UnknownTypeVersionLow32BitsAre1", R"({"type":"later","protocolVersion":4294967297})", false, std::nullopt, false,
     kResumed},
    {"UnknownTypeVersionLow32BitsAre2", R"({"type":"later","protocolVersion":9223372036854775810})", false, 2, false,
     kResumed},
    {"MissingTypeIsUnknown", R"({"protocolVersion":1})", false, std::nullopt, false, kResumed},
    {"NonStringTypeIsUnknown", R"({"type":["changes"],"protocolVersion":1})", false, std::nullopt, false, kResumed},
    {"NonObjectIsUnknownWithoutVersion", R"([1,2])", false, 0, false, kResumed},
    {"UnknownTypeWithPositionMovesIt",
     R"({"type":"later","protocolVersion":1,"generation":"g9","cursor":5})",
     false,
     std::nullopt,
     false,
     {"g9", 5}},
    {"UnknownTypeWithTextCursorLeavesIt", R"({"type":"later","protocolVersion":1,"generation":"g9","cursor":"5"})",
     false, std::nullopt, false, kResumed},
    {"UnknownTypeWithNumericGenerationLeavesIt", R"({"type":"later","protocolVersion":1,"generation":9,"cursor":5})",
     false, std::nullopt, false, kResumed},
};

class FrameHandling : public EventStreamTest, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(FrameHandling, FollowsTheFrameRules) {
  const FrameCase& c = GetParam();
  // The Close behind the message gives a skipped frame a visible outcome: the same read goes on to
  // it and returns an empty optional.
  WsServer server(play({WsStep::text(c.message), WsStep::close()}));
  auto subscription = vault_subscription();
  subscription.resume_generation = "g1";
  subscription.resume_cursor = 3;
  auto stream = open_ok(server, subscription);
  // The position comes from the subscription before a frame has been read, so a client that
  // reconnects early does not lose its place.
  ASSERT_EQ(stream.position(), kResumed);

  auto outcome = next(stream);
  if (c.unsupported) {
    ASSERT_THAT(outcome, FailsWith<RemoteError::UnsupportedProtocol>());
    EXPECT_EQ(outcome.error().as<RemoteError::UnsupportedProtocol>().version, *c.unsupported);
  } else if (c.decode_error) {
    ASSERT_THAT(outcome, FailsWith<RemoteError::Decode>());
  } else if (c.returned) {
    ASSERT_TRUE(outcome && *outcome) << describe(outcome);
  } else {
    // Skipped: the same call goes on to the Close.
    ASSERT_TRUE(outcome) << describe(outcome);
    EXPECT_FALSE(*outcome);
  }
  // Checked after errors as well: a frame that was refused or did not decode leaves the position
  // at g1/3.
  EXPECT_EQ(stream.position(), c.position);
}

INSTANTIATE_TEST_SUITE_P(Frames, FrameHandling, ::testing::ValuesIn(kFrames),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(EventStreamTest, UnknownFrameWithoutCursorKeepsThePositionOfTheLastFrame) {
  WsServer server(play({WsStep::text(changes_frame("g7", 42)),
                        WsStep::text(R"({"type":"later","protocolVersion":1,"generation":"g8"})"),
                        WsStep::text(changes_frame("g9", 43))}));
  auto stream = open_ok(server);
  // Without a resume generation the stream has no position until a frame brings one.
  EXPECT_EQ(stream.position(), (Position{std::nullopt, 0}));

  auto first = next(stream);
  ASSERT_TRUE(first && *first) << describe(first);
  EXPECT_TRUE(std::holds_alternative<protocol::Changes>(**first));
  EXPECT_EQ(stream.position(), (Position{"g7", 42}));

  // Had the skipped frame been returned, the generation seen here would be g8.
  auto second = next(stream);  // skips the unknown frame
  ASSERT_TRUE(second && *second) << describe(second);
  EXPECT_EQ(protocol::generation(**second), "g9");
  EXPECT_EQ(stream.position(), (Position{"g9", 43}));
}

TEST_F(EventStreamTest, FramesPushedLaterArriveInOrder) {
  WsServer server;
  auto stream = open_ok(server);
  // The opening can finish on the client before the server counts the stream, and a push made too
  // early would reach nobody.
  ASSERT_TRUE(server.wait_until([&] { return server.open_streams() == 1; }));
  // A push returns the number of streams it was sent to, so one for another vault gives 0 and
  // cannot disturb the order checked below.
  EXPECT_EQ(server.push_text_to_vault("other", changes_frame("gx", 1)), 0u);
  EXPECT_EQ(server.push_text_to_vault("v1", changes_frame("g1", 1)), 1u);
  EXPECT_EQ(server.push_text_to_vault("v1", changes_frame("g1", 2)), 1u);
  for (std::uint64_t cursor : {1u, 2u}) {
    auto frame = next(stream);
    ASSERT_TRUE(frame && *frame) << describe(frame);
    EXPECT_EQ(protocol::cursor(**frame), cursor);
  }
  EXPECT_EQ(server.push(WsStep::close()), 1u);
  auto end = next(stream);
  ASSERT_TRUE(end) << describe(end);
  EXPECT_FALSE(*end);
  EXPECT_TRUE(server.wait_until([&] { return server.open_streams() == 0; }));
  EXPECT_EQ(server.client_closes(), 0u);  // the server ended it
}

// --- the socket ----------------------------------------------------------------

TEST_F(EventStreamTest, SocketSendsWithinItsLimitAndFailsOnceClosed) {
  WsServer server;
  auto stream = open_ok(server);
  using Kind = NativeEventSocket::MessageKind;
  // Sends through the socket under the stream, as EventStream's frames are for reading; the server
  // records the text it received.
  auto sent = testing::run_to_end(io_, stream.socket().send({Kind::Text, "hello"}));
  ASSERT_TRUE(sent) << describe(sent);
  ASSERT_TRUE(server.wait_until([&] { return !server.received().empty(); }));
  EXPECT_EQ(server.received(), std::vector<std::string>{"hello"});

  stream.socket().close();
  // Sending on a closed socket ends with a Transport error as its result, not with an exception.
  auto after = testing::run_to_end(io_, stream.socket().send({Kind::Text, "again"}));
  ASSERT_THAT(after, FailsWith<RemoteError::Transport>());
}

}  // namespace streams_test
}  // namespace tarnwick::remote

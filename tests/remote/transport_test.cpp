/*
 * Runs send and send_over against a local HttpServer that answers with scripted bytes, and checks
 * what comes back, either an HttpReply or a RemoteError::Transport. The Send fixture builds a
 * transport for the server's port and runs one exchange to its end on its own io_context.
 * Parameterized suites cover the ways a body can be delimited, replies over the size cap and
 * broken replies. Some size tests also read how much the server sent, which shows when the client
 * stopped reading. Two plain tests cover the transport's fields and the check on header values.
 */
#include "remote/transport.hpp"

#include <chrono>
#include <cstdio>
#include <new>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "allocation_ceiling.hpp"
#include "support/http_server.hpp"
#include "support/remote_error.hpp"
#include "support/run.hpp"

namespace tarnwick::remote {
namespace transport_test {

namespace asio = boost::asio;
using testing::FailsWith;
using namespace std::chrono_literals;
using testing::HttpServer;
using testing::ReceivedRequest;
using testing::Reply;

TEST(NativeTransport, HttpSetsTheGivenFieldsAQueryTimeoutOf30SecondsAndAFreshToken) {
  const auto a = NativeTransport::http("secret", 4242, 3s);
  const auto b = NativeTransport::http("secret", 4242, 3s);
  EXPECT_EQ(a.token, "secret");
  EXPECT_EQ(a.port, 4242);
  EXPECT_EQ(a.request_timeout, 3s);
  EXPECT_EQ(a.query_timeout, 30s);
  EXPECT_FALSE(a.cancel.is_cancelled());
  EXPECT_FALSE(a.cancel == b.cancel);

  // A clone has its own token text but shares the cancellation state: changing the text leaves a
  // as it was, while cancelling through the clone also cancels a. The separately made b is
  // untouched by either.
  auto clone = a.clone();
  clone.token = "other";
  EXPECT_EQ(a.token, "secret");
  EXPECT_EQ(clone.cancel, a.cancel);
  clone.cancel.cancel();
  EXPECT_TRUE(a.cancel.is_cancelled());
  EXPECT_FALSE(b.cancel.is_cancelled());
}

TEST(IsValidHeaderValue, AcceptsEveryByteButControlsOtherThanTabAndDel) {
  // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would not
  // end. Of the 256 values 224 are accepted: tab, 0x20 to 0x7E and 0x80 to 0xFF. The letters
  // around the byte keep it away from both ends of the value.
  for (int byte = 0; byte < 256; ++byte) {
    const std::string value = std::string("a") + static_cast<char>(byte) + "b";
    const bool expected = byte == '\t' || (byte >= 0x20 && byte != 0x7F);
    EXPECT_EQ(is_valid_header_value(value), expected) << "byte " << byte;
  }
  EXPECT_TRUE(is_valid_header_value(""));
  EXPECT_TRUE(is_valid_header_value("Bearer abc.DEF-123_~+/="));
}

HttpRequest simple_request(std::string body = "{}") {
  HttpRequest request(boost::beast::http::verb::post, "/v1/query", 11);
  request.insert("host", "127.0.0.1");
  // The length has to be taken before the next line moves the body away; for the default body it
  // is 2.
  request.insert("content-length", std::to_string(body.size()));
  request.body() = std::move(body);
  return request;
}

// The helpers return only when the exchange has ended, so the transport, the request and the
// server can be locals or temporaries of the call.
class Send : public ::testing::Test {
 protected:
  Result<HttpReply> send_to(std::uint16_t port, const HttpRequest& request = simple_request()) {
    auto transport = NativeTransport::http("token", port, 3s);
    return testing::run_to_end(io_, transport.send(request));
  }
  // The server is gone when this returns, so a test that inspects connections has to create its
  // own server and use send_to.
  Result<HttpReply> send_answered_by(Reply reply) {
    HttpServer server([reply](const ReceivedRequest&) { return reply; });
    return send_to(server.port());
  }

  asio::io_context io_{1};
};

TEST_F(Send, WritesTheRequestAsItIsAndReturnsStatusAndBody) {
  HttpServer server([](const ReceivedRequest&) { return Reply::status(201, "created"); });
  auto reply = send_to(server.port(), simple_request(R"({"a":1})"));
  ASSERT_TRUE(reply) << reply.error().describe();
  EXPECT_EQ(reply->status, 201);
  EXPECT_EQ(reply->body, "created");
  ASSERT_EQ(server.accepted(), 1u);
  // Comparing the raw bytes shows that send adds no field of its own, not even the transport's
  // token, and keeps the order and case of the names. The body is 7 bytes long, matching the
  // content-length.
  EXPECT_EQ(server.connection(0).raw,
            "POST /v1/query HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-length: 7\r\n\r\n{\"a\":1}");
}

// The bytes the server sends, with the status and body that have to come out of them. The name
// becomes part of the test's name, so it must be unique and made of letters, digits or
// underscores.
struct Framing {
  const char* name;
  std::string reply;
  std::uint16_t status;
  std::string body;
};

class SendFraming : public Send, public ::testing::WithParamInterface<Framing> {};

TEST_P(SendFraming, CollectsTheWholeBody) {
  const Framing& f = GetParam();
  // At once, and in small pieces that split heads and bodies anywhere.
  for (const bool trickled : {false, true}) {
    auto reply = send_answered_by(trickled ? Reply::raw(f.reply).trickled(7, 1ms) : Reply::raw(f.reply));
    ASSERT_TRUE(reply) << reply.error().describe();
    EXPECT_EQ(reply->status, f.status) << (trickled ? "trickled" : "at once");
    EXPECT_EQ(reply->body, f.body) << (trickled ? "trickled" : "at once");
  }
}

// In Chunked, the sizes 3 and 2 frame "hel" and "lo" and the size 0 ends the body, giving "hello".
// A 204 has no body, so that reply ends with its head. The 199 is skipped like any other interim
// status, while the 101 is returned with an empty body although a 200 follows it.
INSTANTIATE_TEST_SUITE_P(
    Replies, SendFraming,
    ::testing::Values(
        Framing{"Length", "HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nhello", 200, "hello"},
        Framing{"Chunked", "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n3\r\nhel\r\n2\r\nlo\r\n0\r\n\r\n", 200,
                "hello"},
        Framing{"NoFramingReadToTheClose", "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\n\r\nhello, until the end",
                200, "hello, until the end"},
        Framing{"NoContent", "HTTP/1.1 204 No Content\r\n\r\n", 204, ""},
        Framing{"ErrorStatusIsNotAFailureHere", "HTTP/1.1 503 Busy\r\ncontent-length: 4\r\n\r\nbusy", 503, "busy"},
        // Interim replies come before the final one and are skipped.
        Framing{"ContinueThenOk", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nhello", 200,
                "hello"},
        Framing{"TwoEarlyHintsThenOk",
                "HTTP/1.1 103 Early Hints\r\nlink: </a.css>; rel=preload\r\n\r\n"
                "HTTP/1.1 103 Early Hints\r\nlink: </b.css>; rel=preload\r\n\r\n"
                "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n3\r\nhel\r\n2\r\nlo\r\n0\r\n\r\n",
                200, "hello"},
        Framing{"ProcessingThenNotFound",
                "HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 404 Not Found\r\ncontent-length: 9\r\n\r\nnot found", 404,
                "not found"},
        Framing{"InterimThenReadToTheClose", "HTTP/1.1 199 Whatever\r\nx: y\r\n\r\nHTTP/1.1 200 OK\r\n\r\nto the end",
                200, "to the end"},
        // A switch of protocols is final: nothing after it is read as a reply.
        Framing{"SwitchingProtocolsIsFinal",
                "HTTP/1.1 101 Switching Protocols\r\nupgrade: websocket\r\nconnection: upgrade\r\n\r\n"
                "HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nhello",
                101, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Interim replies up to their cap are skipped; one more fails the call, even with a
// final reply right behind it.
TEST_F(Send, SkipsInterimRepliesUpToTheirCapAndNoMore) {
  const struct {
    std::size_t interims;
    bool ok;
  } cases[] = {{kMaxInterimReplies, true}, {kMaxInterimReplies + 1, false}};
  for (const auto& c : cases) {
    std::string bytes;
    for (std::size_t i = 0; i < c.interims; ++i) bytes += "HTTP/1.1 103 Early Hints\r\nlink: </a.css>\r\n\r\n";
    bytes += "HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nhello";
    auto reply = send_answered_by(Reply::raw(bytes));
    if (c.ok) {
      ASSERT_TRUE(reply) << reply.error().describe();
      EXPECT_EQ(reply->body, "hello");
    } else {
      EXPECT_THAT(reply, FailsWith<RemoteError::Transport>()) << c.interims << " interim replies";
    }
  }
}

TEST_F(Send, CollectsATrickledReply) {
  auto reply = send_answered_by(Reply::status(200, "slowly but surely").trickled(3, 2ms));
  ASSERT_TRUE(reply) << reply.error().describe();
  EXPECT_EQ(reply->body, "slowly but surely");
}

TEST_F(Send, CollectsAFiveMegabyteBodyWhole) {
  std::string big(5 * 1024 * 1024, 'x');
  // Starts each 4096-byte block with a letter from a to z in turn, so block 1 begins with b and
  // block 26 with a again. Data shifted by a few bytes then breaks the comparison even when the
  // total size is right.
  for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + (i / 4096) % 26);
  for (const bool framed : {true, false}) {
    auto reply = send_answered_by(framed ? Reply::status(200, big) : Reply::raw("HTTP/1.1 200 OK\r\n\r\n" + big));
    ASSERT_TRUE(reply) << reply.error().describe();
    EXPECT_EQ(reply->body.size(), big.size());
    EXPECT_TRUE(reply->body == big) << (framed ? "framed" : "read to the close");
  }
}

// --- the reply body cap ------------------------------------------------------------

// `body` framed as chunks of at most `size` bytes.
std::string chunked(std::string_view body, std::size_t size) {
  std::string framed;
  // The size must be above 0, or the loop would not advance. A body of "hello" with size 3 gives
  // the pieces "hel" and "lo", as substr shortens the last one; an empty body gives the closing 0
  // chunk alone.
  for (std::size_t at = 0; at < body.size(); at += size) {
    const auto piece = body.substr(at, size);
    char hex[20];
    // snprintf fills hex before append reads it, and returns the length without the terminating
    // NUL. With a 64-bit size, 16 digits, CRLF and the NUL take 19 of the 20 bytes.
    framed.append(hex, static_cast<std::size_t>(std::snprintf(hex, sizeof hex, "%zx\r\n", piece.size())));
    framed.append(piece);
    framed += "\r\n";
  }
  return framed + "0\r\n\r\n";
}

constexpr std::string_view kOkHead = "HTTP/1.1 200 OK\r\n";

// A reply whose body is `body`, framed by its length, by chunks or by the close.
enum class Frame { Length, Chunks, Close };

// Length and Chunks tell the client where the body ends; Close gives neither a length nor chunks,
// so the end of the connection is the only mark.
Reply framed(Frame frame, const std::string& body) {
  switch (frame) {
    case Frame::Length: return Reply::status(200, body, "text/plain");
    case Frame::Chunks:
      return Reply::raw(std::string(kOkHead) + "transfer-encoding: chunked\r\n\r\n" + chunked(body, 65536));
    case Frame::Close: return Reply::raw(std::string(kOkHead) + "content-type: text/plain\r\n\r\n" + body);
  }
  return Reply::never();
}

TEST_F(Send, ABodyOfExactlyTheCapArrivesWhole) {
  // The cap itself is still allowed; over_cap_body is one byte longer and has to fail, so together
  // they pin the limit from both sides.
  const std::string body(kMaxReplyBytes, 'c');
  for (const Frame frame : {Frame::Length, Frame::Chunks, Frame::Close}) {
    auto reply = send_answered_by(framed(frame, body));
    ASSERT_TRUE(reply) << reply.error().describe() << " framing " << static_cast<int>(frame);
    EXPECT_EQ(reply->body.size(), kMaxReplyBytes);
  }
}

// The replies are made when a case runs: three of them carry 8 MiB bodies, which
// every start of the test program would otherwise build, for each of its tests.
struct OverCap {
  const char* name;
  Reply (*reply)();
  bool head_says_so;  // the head alone tells the body is over the cap
};

class SendOverTheCap : public Send, public ::testing::WithParamInterface<OverCap> {};

// A declared length over the cap fails on the head, before anything of that size
// is reserved (2^62 bytes would end the process) and without waiting for the body:
// the server, trickling it, gets no further than a few pieces before the client has
// gone. A growing body fails once it passes the cap.
TEST_P(SendOverTheCap, FailsWithTransport) {
  // The reply is built once, when the lambda is created, and copied for each request.
  HttpServer server([reply = GetParam().reply()](const ReceivedRequest&) { return reply; });
  auto reply = send_to(server.port());
  ASSERT_THAT(reply, FailsWith<RemoteError::Transport>());
  if (GetParam().head_says_so) {
    // Waiting for the close first means sent is read once the server has finished sending. The
    // bound matters for the trickled reply; the others with head_says_so set are far shorter than
    // half the cap anyway.
    ASSERT_TRUE(server.wait_for_closed(1, 10s));
    EXPECT_LT(server.connection(0).sent, kMaxReplyBytes / 2) << "the call waited for the body";
  }
}

std::string over_cap_body() { return std::string(kMaxReplyBytes + 1, 'o'); }

// 4611686018427387904 is 2^62 and 1099511627776 is 2^40. OneChunkDeclaredPastTheCap has no length
// in its head, but its first chunk size, 10000000000 in hex, is also 2^40 and is enough to fail
// the call. In the two cases marked false, the body passes the cap only as its data arrives.
INSTANTIATE_TEST_SUITE_P(
    Replies, SendOverTheCap,
    ::testing::Values(
        OverCap{"DeclaredTwoToThe62",
                [] { return Reply::raw(std::string(kOkHead) + "content-length: 4611686018427387904\r\n\r\nabc"); },
                true},
        OverCap{"DeclaredOneTebibyte",
                [] { return Reply::raw(std::string(kOkHead) + "content-length: 1099511627776\r\n\r\nabc"); }, true},
        OverCap{"DeclaredCapPlusOneTrickled",
                [] { return framed(Frame::Length, over_cap_body()).trickled(16384, 10ms); }, true},
        OverCap{"ChunkedPastTheCap", [] { return framed(Frame::Chunks, over_cap_body()); }, false},
        OverCap{
            "OneChunkDeclaredPastTheCap",
            [] { return Reply::raw(std::string(kOkHead) + "transfer-encoding: chunked\r\n\r\n10000000000\r\nabc"); },
            true},
        OverCap{"CloseDelimitedPastTheCap", [] { return framed(Frame::Close, over_cap_body()); }, false}),
    [](const auto& info) { return std::string(info.param.name); });

// 200 MB sent as fast as the client takes it: the call stops reading once the cap is
// passed, so the server gets no further than the cap and what the socket buffers hold.
TEST_F(Send, AHugeBodySentAtFullSpeedIsNotReadPastTheCap) {
  constexpr std::size_t kPiece = 65536;
  constexpr std::size_t kPieces = 200 * 1024 * 1024 / kPiece;
  const std::string piece(kPiece, 'h');
  // 10000 is kPiece in hex, so the two have to change together. 200 MiB in pieces of 65536 bytes
  // makes 3200 of them.
  const std::string chunk = "10000\r\n" + piece + "\r\n";
  for (const bool chunks : {false, true}) {
    SCOPED_TRACE(chunks ? "chunked" : "read to the close");
    HttpServer server([&](const ReceivedRequest&) {
      return chunks ? Reply::streamed(std::string(kOkHead) + "transfer-encoding: chunked\r\n\r\n", chunk, kPieces)
                    : Reply::streamed(std::string(kOkHead) + "\r\n", piece, kPieces);
    });
    auto reply = send_to(server.port());
    ASSERT_THAT(reply, FailsWith<RemoteError::Transport>());
    ASSERT_TRUE(server.wait_for_closed(1, 5000ms));
    // The extra 32 MiB leave room for data that was sent but not read. A client that kept reading
    // would let the server go on towards 200 MiB and exceed the bound.
    EXPECT_LT(server.connection(0).sent, kMaxReplyBytes + 32 * 1024 * 1024);
  }
}

// --- whatever the exchange throws --------------------------------------------------

TEST_F(Send, AnAllocationFailingInTheExchangeIsATransportFailure) {
  // Beast reserves a declared body length at once; with a ceiling below it, that
  // reservation throws std::bad_alloc from inside the read.
  HttpServer server([](const ReceivedRequest&) { return Reply::status(200, std::string(2 * 1024 * 1024, 'a')); });
  // Covers both ways in: send, which connects by itself, and send_over on a socket connected here.
  for (const bool connect : {true, false}) {
    SCOPED_TRACE(connect ? "send" : "send_over");
    auto exchange = [&]() -> asio::awaitable<Result<HttpReply>> {
      if (connect) co_return co_await NativeTransport::http("token", server.port(), 3s).send(simple_request());
      asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
      co_await socket.async_connect({asio::ip::make_address_v4("127.0.0.1"), server.port()}, asio::use_awaitable);
      co_return co_await send_over(socket, simple_request());
    };
    Result<HttpReply> reply = failure(RemoteError::Transport{"not run"});
    {
      // 1 MiB is below the 2 MiB body but leaves room for the small allocations of the exchange.
      // The scope ends before the assertions, so these run without the ceiling.
      testing::AllocationCeiling ceiling(1024 * 1024);
      reply = testing::run_to_end(io_, exchange());
    }
    ASSERT_THAT(reply, FailsWith<RemoteError::Transport>());
    // Matching the text shows that the failed allocation ended the call, not a refused connection
    // or the 3 s limit. It is taken from the library because its wording differs between
    // implementations.
    EXPECT_EQ(reply.error().as<RemoteError::Transport>().text, std::bad_alloc().what());
  }
}

struct Broken {
  const char* name;
  Reply reply;
};

class SendBroken : public Send, public ::testing::WithParamInterface<Broken> {};

TEST_P(SendBroken, FailsWithTransport) {
  auto reply = send_answered_by(GetParam().reply);
  ASSERT_THAT(reply, FailsWith<RemoteError::Transport>());
  EXPECT_FALSE(reply.error().as<RemoteError::Transport>().text.empty());
}

// Two cases promise 10 body bytes and close after 0 or 4 of them. The others send nothing at all,
// or a first line that is not a valid HTTP status line.
INSTANTIATE_TEST_SUITE_P(Replies, SendBroken,
                         ::testing::Values(Broken{"ClosedWithoutAReply", Reply::raw("")},
                                           Broken{"ClosedAfterTheHead", Reply::cut(200, "0123456789", 0)},
                                           Broken{"ClosedMidBody", Reply::cut(200, "0123456789", 4)},
                                           Broken{"NotHttp", Reply::raw("SSH-2.0-OpenSSH\r\n\r\n")},
                                           Broken{"BadStatusLine", Reply::raw("HTTP/1.1 2x0 OK\r\n\r\n")}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Send, NothingListeningFailsPromptlyWithTheSystemsText) {
  const auto started = std::chrono::steady_clock::now();
  auto reply = send_to(HttpServer::closed_port());
  ASSERT_THAT(reply, FailsWith<RemoteError::Transport>());
  // The expected text is made from the error code, since its wording depends on the platform.
  EXPECT_EQ(reply.error().as<RemoteError::Transport>().text,
            boost::system::error_code(asio::error::connection_refused).message());
  // 3 s is the request timeout set by send_to, so ending sooner shows that the refusal itself
  // ended the call.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

TEST_F(Send, PortZeroFailsWithTransport) {
  auto reply = send_to(0);
  ASSERT_THAT(reply, FailsWith<RemoteError::Transport>());
}

TEST_F(Send, SendOverRunsOneExchangeOnAConnectedStream) {
  // Echoing the request body shows that the request went out over this stream and that its own
  // answer came back: "ping" returns as "echo ping".
  HttpServer server([](const ReceivedRequest& request) { return Reply::status(200, "echo " + request.body); });
  auto exchange = [&]() -> asio::awaitable<Result<HttpReply>> {
    asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
    co_await socket.async_connect({asio::ip::make_address_v4("127.0.0.1"), server.port()}, asio::use_awaitable);
    // The temporary request lives until the co_await completes, as both belong to one full
    // expression.
    co_return co_await send_over(socket, simple_request("ping"));
  };
  auto reply = testing::run_to_end(io_, exchange());
  ASSERT_TRUE(reply) << reply.error().describe();
  EXPECT_EQ(reply->body, "echo ping");
}

}  // namespace transport_test
}  // namespace tarnwick::remote

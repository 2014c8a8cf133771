// The other end of every connection is checked before a byte is written: a service
// port held by another local user gets neither the token nor the request.

#include "remote/peer.hpp"

#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "remote/streams.hpp"
#include "remote/transport.hpp"
#include "support/http_server.hpp"
#include "support/other_user.hpp"
#include "support/remote_error.hpp"
#include "support/run.hpp"
#include "support/ws_server.hpp"

namespace tarnwick::remote {
namespace peer_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::FailsWith;

// Sent as the bearer token by the calls below, and searched for in the refusal's text, which must
// not repeat it.
constexpr char kToken[] = "peer-test-token";

HttpRequest plain_request() {
  HttpRequest request(boost::beast::http::verb::post, "/v1/query", 11);
  request.set(boost::beast::http::field::authorization, std::string("Bearer ") + kToken);
  request.body() = "{}";
  // Sets the Content-Length from the body, so it comes after the body is assigned: 2 for "{}".
  request.prepare_payload();
  return request;
}

// Every way the client opens a connection to the service, as the error it ends with
// (nullopt: it succeeded).
struct Call {
  // Doubles as the suffix of the generated test's name, and `TheUsersOwnServicePassesIt` compares
  // it with "open_events" to choose the server.
  const char* name;
  std::function<std::optional<RemoteError>(asio::io_context&, const NativeTransport&)> run;
};

// Drops the value of a success, so that calls with different result types fit the one signature of
// `Call::run`.
template <class T>
std::optional<RemoteError> error_of(const Result<T>& result) {
  if (result) return std::nullopt;
  return result.error();
}

// Takes the transport by value so that the coroutine's frame holds its own copy while it is
// suspended. The subscription, a local, lives in that frame for the same time.
asio::awaitable<std::optional<RemoteError>> open_stream(NativeTransport transport) {
  const EventSubscription subscription{.client_id = "c1",
                                       .session_id = "s1",
                                       .vault_instance_id = "v1",
                                       .resume_generation = std::nullopt,
                                       .resume_cursor = 0};
  auto stream = co_await open_events(transport, subscription, CancelToken{});
  // An opened stream is dropped here: the tests ask just whether opening it worked.
  co_return stream ? std::nullopt : std::optional<RemoteError>(stream.error());
}

// Each entry builds its own request and runs it to the end on the context it is given. A new way
// of opening a connection needs an entry here to be covered by both `PeerCheck` tests.
const Call kCalls[] = {
    {"send", [](asio::io_context& io,
                const NativeTransport& t) { return error_of(testing::run_to_end(io, t.send(plain_request()))); }},
    {"handshake",
     [](asio::io_context& io, const NativeTransport& t) {
       protocol::HandshakeRequest request;
       request.protocol_version = 1;
       request.client_id = "c1";
       request.client_version = "finder";
       return error_of(testing::run_to_end(io, t.handshake(request, CancelToken{})));
     }},
    {"query",
     [](asio::io_context& io, const NativeTransport& t) {
       protocol::QueryEnvelope envelope;
       envelope.request_id = "r1";
       envelope.client_id = "c1";
       envelope.session_id = "s1";
       envelope.consumer_id = "finder";
       envelope.query = boost::json::object{{"type", "fileManager.roots"}};
       return error_of(testing::run_to_end(io, t.query(envelope, CancelToken{})));
     }},
    {"open_events",
     [](asio::io_context& io, const NativeTransport& t) { return testing::run_to_end(io, open_stream(t)); }},
};

// Found by GoogleTest through argument-dependent lookup: a failing case is then printed by name
// rather than as the raw bytes of a `Call`.
void PrintTo(const Call& call, std::ostream* out) { *out << call.name; }

class PeerCheck : public ::testing::TestWithParam<Call> {
 protected:
  asio::io_context io_{1};
};

TEST_P(PeerCheck, AnotherUsersListenerGetsNoByteAndTheCallFailsWithTransport) {
  // Listening as somebody else takes a second user id; without one the test is skipped, so that a
  // run lacking the privilege does not count as a pass.
  const auto uid = testing::other_user();
  if (!uid) GTEST_SKIP() << testing::kNeedsRoot;
  testing::OtherUsersListener listener(*uid);
  const auto transport = NativeTransport::http(kToken, listener.port(), 3s);

  const auto error = GetParam().run(io_, transport);

  ASSERT_TRUE(error.has_value()) << "the call succeeded against another user's port";
  ASSERT_TRUE(error->is<RemoteError::Transport>()) << error->describe();
  const std::string* why = error->foreign_peer();
  ASSERT_NE(why, nullptr) << error->describe();
  // The whole text is compared, so port and uid must both be the listener's: port 40123 held by
  // uid 1234 reads "port 40123 is held by another user (uid 1234)".
  EXPECT_EQ(*why,
            "port " + std::to_string(listener.port()) + " is held by another user (uid " + std::to_string(*uid) + ")");
  EXPECT_EQ(why->find(kToken), std::string::npos);
  // An empty optional fails this comparison just as a count above zero does, so a listener that
  // gives no count cannot pass for one that received nothing.
  EXPECT_EQ(listener.bytes_received(10s), std::optional<std::size_t>(0)) << "bytes reached the other user";
  // Gives the zero above its meaning: a call that failed before connecting would also have sent no
  // byte.
  EXPECT_EQ(listener.connections(), 1u) << "the refusal must come from the check, after the connection was made";
}

TEST_P(PeerCheck, TheUsersOwnServicePassesIt) {
  // One handler answers `send`, `handshake` and `query`, telling them apart by the target alone.
  // The ids in its replies, "r1" and "c1", are the ones the requests in `kCalls` carry.
  testing::HttpServer http([](const testing::ReceivedRequest& request) {
    if (request.target == "/v1/handshake") {
      return testing::Reply::status(
          200, R"({"protocolVersion":1,"serverVersion":"1","catalogRevision":"r1","clientId":"c1","sessionId":"s1"})");
    }
    return testing::Reply::status(200, R"({"requestId":"r1","result":{"roots":[]}})");
  });
  testing::WsServer ws;
  // Opening events needs a WebSocket handshake, which the plain HTTP server's JSON replies would
  // not complete, so that one case is pointed at the other port.
  const bool stream = std::string_view(GetParam().name) == "open_events";
  const auto transport = NativeTransport::http(kToken, stream ? ws.port() : http.port(), 3s);

  const auto error = GetParam().run(io_, transport);

  // The message is evaluated when the expectation fails, which is just when there is an error to
  // dereference.
  EXPECT_FALSE(error.has_value()) << error->describe();
}

INSTANTIATE_TEST_SUITE_P(Calls, PeerCheck, ::testing::ValuesIn(kCalls),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ForeignPeer, ASocketOfThisProcessIsTheUsersOwn) {
  asio::io_context io{1};
  // Port 0 lets the kernel pick a free one; `local_endpoint` then gives the port it picked.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  asio::ip::tcp::socket client(io);
  // The kernel completes the connection from the listen backlog, so a blocking connect returns on
  // this one thread before anything has called `accept`.
  client.connect(acceptor.local_endpoint());
  EXPECT_EQ(foreign_peer(client), std::nullopt) << "queued, not accepted: the listener's owner";
  asio::ip::tcp::socket accepted = acceptor.accept();
  EXPECT_EQ(foreign_peer(client), std::nullopt) << "accepted";
}

TEST(ForeignPeer, AConnectionWhoseOtherEndIsGoneIsRefused) {
  asio::io_context io{1};
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  asio::ip::tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  {
    asio::ip::tcp::socket accepted = acceptor.accept();
    // A reset, so that no socket is left in any state (closed by hand: the destructor
    // would turn the linger off again).
    accepted.set_option(asio::socket_base::linger(true, 0));
    accepted.close();
  }
  // Otherwise the listener, which belongs to this user, would still hold the port, and the test
  // above shows that a listener can stand for the other end.
  acceptor.close();
  // Whichever the kernel says first (the connection is no longer connected, or no
  // socket holds its other end), nobody's is no user's own.
  EXPECT_TRUE(foreign_peer(client).has_value());
}

}  // namespace peer_test
}  // namespace tarnwick::remote

// A stream of WebSocket messages, as a misbehaving service could send them, read by
// the event stream client over a real loopback connection.
//
// The input is a list of messages: a kind byte (text, binary, ping, close; other
// values are text), a two-byte little-endian length, then that many payload bytes
// (fewer at the end of the input). An in-process server accepts the stream, sends
// them in order and then ends the connection.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>

#include "protocol/frames.hpp"
#include "remote/streams.hpp"

namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;
using namespace tarnwick;

constexpr std::size_t kMaxMessages = 64;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

void check(bool condition) {
  if (!condition) std::abort();
}

enum class Kind : std::uint8_t { Text, Binary, Ping, Close };

struct Message {
  Kind kind;
  std::string payload;
};

std::vector<Message> messages_of(std::string_view input) {
  std::vector<Message> out;
  while (input.size() >= 3 && out.size() < kMaxMessages) {
    const auto kind = static_cast<std::uint8_t>(input[0]) % 8;
    std::size_t length =
        static_cast<std::uint8_t>(input[1]) | static_cast<std::size_t>(static_cast<std::uint8_t>(input[2])) << 8;
    input.remove_prefix(3);
    length = std::min(length, input.size());
    Message message{kind < 4 ? static_cast<Kind>(kind) : Kind::Text, std::string(input.substr(0, length))};
    // Control frames carry at most 125 bytes.
    if (message.kind == Kind::Ping || message.kind == Kind::Close)
      message.payload.resize(std::min<std::size_t>(length, 123));
    out.push_back(std::move(message));
    input.remove_prefix(length);
  }
  return out;
}

asio::awaitable<void> serve(tcp::acceptor& acceptor, const std::vector<Message>& messages) {
  auto [accept_error, socket] = co_await acceptor.async_accept(kTuple);
  if (accept_error) co_return;
  websocket::stream<tcp::socket> ws(std::move(socket));
  if (auto [ec] = co_await ws.async_accept(kTuple); ec) co_return;
  for (const Message& message : messages) {
    boost::system::error_code ec;
    switch (message.kind) {
      case Kind::Text:
      case Kind::Binary:
        ws.text(message.kind == Kind::Text);
        std::tie(ec, std::ignore) = co_await ws.async_write(asio::buffer(message.payload), kTuple);
        break;
      case Kind::Ping:
        std::tie(ec) =
            co_await ws.async_ping(websocket::ping_data(message.payload.data(), message.payload.size()), kTuple);
        break;
      case Kind::Close: {
        websocket::close_reason reason(websocket::close_code::normal);
        reason.reason.assign(message.payload.data(), message.payload.size());
        std::tie(std::ignore) = co_await ws.async_close(reason, kTuple);
        co_return;
      }
    }
    if (ec) co_return;
  }
  boost::system::error_code ignored;
  ws.next_layer().close(ignored);
}

asio::awaitable<void> read_all(std::uint16_t port, std::size_t texts) {
  const auto transport = remote::NativeTransport::http("fuzz", port, std::chrono::seconds(5));
  const remote::EventSubscription subscription{"client", "session", "vault", std::nullopt, 0};
  const remote::CancelToken caller;
  auto stream = co_await remote::open_events(transport, subscription, caller);
  if (!stream) co_return;
  std::size_t frames = 0;
  for (std::size_t reads = 0; reads <= kMaxMessages; ++reads) {
    auto next = co_await stream->next_frame(caller);
    if (!next || !*next) co_return;
    const protocol::EventStreamFrame& frame = **next;
    check(++frames <= texts);
    check(protocol::protocol_version(frame) == protocol::kProtocolVersion);
    check(stream->position().generation == protocol::generation(frame));
    check(stream->position().cursor == protocol::cursor(frame));
  }
  std::abort();  // more reads than messages: the end was missed
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static asio::io_context io;
  static tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));

  const auto messages = messages_of(std::string_view(reinterpret_cast<const char*>(data), size));
  std::size_t texts = 0;
  for (const Message& message : messages) texts += message.kind == Kind::Text ? 1 : 0;

  asio::co_spawn(io, serve(acceptor, messages), asio::detached);
  asio::co_spawn(io, read_all(acceptor.local_endpoint().port(), texts), asio::detached);
  io.run();
  io.restart();
  return 0;
}

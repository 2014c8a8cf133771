#include "server.hpp"

#include <array>
#include <chrono>
#include <deque>
#include <exception>
#include <list>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/json/object.hpp>

#include "protocol/codec.hpp"

namespace tarnwick::devservice {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kMaxHead = 64 * 1024;
constexpr std::uint64_t kMaxBody = 64ULL * 1024 * 1024;
// How long a WebSocket opening or closing handshake may take before the socket is cut.
constexpr auto kHandshakeTimeout = std::chrono::seconds(2);
// After stop(), streams still open this much later are cut without ceremony.
constexpr auto kStopGrace = std::chrono::seconds(3);
constexpr auto kAcceptRetry = std::chrono::milliseconds(50);

// The first bytes of a reply whose head promises far more body than will ever come.
constexpr std::string_view kTruncatedReply =
    "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: 4096\r\nconnection: close\r\n\r\n"
    "{\"requestId\":\"";

// A reply head declaring 2^62 bytes of body, and the first few of them: a client that
// reserves what the head declares asks for far more memory than any machine has.
constexpr std::string_view kHugeLengthReply =
    "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: 4611686018427387904\r\n"
    "connection: close\r\n\r\n{\"requestId\":\"";

// A WebSocket Close (code 1000, no reason) as a server sends it: one final frame,
// unmasked. Written on the socket itself, so that the stream does not go on to wait
// for the client's answer and close the connection.
constexpr std::array<unsigned char, 4> kCloseFrame{0x88, 0x02, 0x03, 0xE8};

// Coroutines report through values; an escaping exception only ends that connection.
void ignore_exception(const std::exception_ptr&) {}

std::string_view action_text(Outcome::Action action) {
  switch (action) {
    case Outcome::Action::Reply: return "reply";
    case Outcome::Action::Upgrade: return "upgrade";
    case Outcome::Action::NeverAnswer: return "never-answer";
    case Outcome::Action::CloseMidBody: return "close-mid-body";
    case Outcome::Action::HugeContentLength: return "huge-content-length";
    case Outcome::Action::CloseWithoutTcpClose: return "close-without-tcp-close";
  }
  return "reply";
}

struct HttpConnection {
  explicit HttpConnection(tcp::socket s) : socket(std::move(s)), timer(socket.get_executor()) {}

  void abort() {
    error_code ignored;
    socket.close(ignored);
    timer.cancel();
  }

  tcp::socket socket;
  asio::steady_timer timer;  // a fault's delay
};

struct EventConnection {
  EventConnection(tcp::socket socket, std::string id)
      : ws(std::move(socket)), wake(ws.get_executor()), vault_instance_id(std::move(id)) {}

  bool push(const std::string& frame) {
    if (closing || ended || silenced) return false;
    outbox.push_back(frame);
    wake.cancel();
    return true;
  }

  void close(websocket::close_code code) {
    if (closing || ended || silenced) return;
    closing = true;
    close_code = code;
    wake.cancel();
  }

  websocket::stream<tcp::socket> ws;
  asio::steady_timer wake;  // the writer sleeps on it until there is something to do
  std::string vault_instance_id;
  std::deque<std::string> outbox;
  bool closing = false;  // a close has been asked for; sent once the outbox is empty
  websocket::close_code close_code = websocket::close_code::normal;
  bool ended = false;     // the reader saw the connection end
  bool silenced = false;  // sent a Close outside the stream; says nothing more, keeps the TCP open
};

// Reads and discards until the client closes the connection or it is cut.
asio::awaitable<void> drain(tcp::socket& socket) {
  std::array<char, 1024> sink{};
  while (true) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), kUseTuple);
    if (ec) break;
  }
}

}  // namespace

struct Server::Impl final : StreamHub, std::enable_shared_from_this<Server::Impl> {
  Impl(asio::io_context& context, ServiceConfig config, Logger logger)
      : io(context),
        acceptor(context),
        stop_timer(context),
        service(std::move(config), *this),
        log(std::move(logger)) {}

  std::size_t push(std::string_view vault_instance_id, const std::string& frame) override {
    std::size_t delivered = 0;
    for (const auto& stream : streams) {
      if (stream->vault_instance_id == vault_instance_id && stream->push(frame)) ++delivered;
    }
    return delivered;
  }

  void close(std::string_view vault_instance_id) override {
    for (const auto& stream : streams) {
      if (stream->vault_instance_id == vault_instance_id) stream->close(websocket::close_code::normal);
    }
  }

  std::size_t close_without_tcp_close() override {
    const std::size_t count = streams.size();
    for (const auto& stream : streams) {
      stream->silenced = true;  // its writer stops the reader, which sends the Close
      stream->wake.cancel();
      silent.push_back(stream);
      report_stream("stream-silenced", stream->vault_instance_id);
    }
    streams.clear();
    return count;
  }

  std::size_t open_streams() const override { return streams.size(); }

  void report(const json::object& line) const {
    if (log) log(protocol::json_stringify(line));
  }

  void report_request(std::string_view method, std::string_view target, const Outcome& outcome) const {
    if (!log) return;
    json::object line;
    line.emplace("event", "request");
    line.emplace("method", method);
    line.emplace("target", target);
    line.emplace("endpoint", outcome.endpoint);
    line.emplace("action", action_text(outcome.action));
    line.emplace("status", outcome.status);
    if (outcome.violation) {
      json::object violation;
      violation.emplace("code", outcome.violation->code);
      violation.emplace("message", outcome.violation->message);
      line.emplace("violation", std::move(violation));
    } else {
      line.emplace("violation", nullptr);
    }
    report(line);
  }

  void report_stream(std::string_view event, std::string_view vault_instance_id) const {
    json::object line;
    line.emplace("event", event);
    line.emplace("vaultInstanceId", vault_instance_id);
    report(line);
  }

  asio::awaitable<void> accept_loop() {
    auto self = shared_from_this();
    while (!stopping) {
      auto [ec, socket] = co_await acceptor.async_accept(kUseTuple);
      if (stopping) break;
      if (ec) {
        // Out of descriptors and the like: wait a moment rather than spin.
        asio::steady_timer pause(io, kAcceptRetry);
        co_await pause.async_wait(kUseTuple);
        continue;
      }
      asio::co_spawn(io, serve(std::move(socket)), ignore_exception);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    auto self = shared_from_this();
    auto connection = std::make_shared<HttpConnection>(std::move(socket));
    http_connections.remove_if([](const std::weak_ptr<HttpConnection>& weak) { return weak.expired(); });
    http_connections.push_back(connection);

    // Keep the head's raw bytes: the parser would hide the case and order of the names.
    std::string data;
    auto [head_ec, head_size] = co_await asio::async_read_until(
        connection->socket, asio::dynamic_buffer(data, kMaxHead), "\r\n\r\n", kUseTuple);
    if (head_ec || stopping) co_return;
    const std::string raw_head = data.substr(0, head_size);

    beast::flat_buffer buffer;
    buffer.commit(asio::buffer_copy(buffer.prepare(data.size()), asio::buffer(data)));
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(kMaxHead));
    parser.body_limit(kMaxBody);
    auto [read_ec, read_size] = co_await http::async_read(connection->socket, buffer, parser, kUseTuple);
    if (stopping) co_return;
    if (read_ec) {
      const Outcome outcome = service.malformed(read_ec.message());
      report_request("?", "?", outcome);
      co_await answer(*connection, outcome);
      co_return;
    }
    http::request<http::string_body> request = parser.release();

    const std::string method(request.method_string().data(), request.method_string().size());
    const std::string target(request.target().data(), request.target().size());
    if (target.starts_with("/v1/") && service.fault().kind == Fault::Kind::Delay) {
      connection->timer.expires_after(service.fault().delay);
      co_await connection->timer.async_wait(kUseTuple);
      if (stopping) co_return;
    }

    const Request view{method,
                       target,
                       raw_head,
                       request[http::field::authorization],
                       request[http::field::host],
                       request.body(),
                       websocket::is_upgrade(request)};
    Outcome outcome = service.handle(view);
    report_request(method, target, outcome);

    switch (outcome.action) {
      case Outcome::Action::Reply: co_await answer(*connection, outcome); break;
      case Outcome::Action::NeverAnswer: co_await drain(connection->socket); break;
      case Outcome::Action::CloseMidBody: {
        co_await asio::async_write(connection->socket, asio::buffer(kTruncatedReply), kUseTuple);
        connection->abort();
        break;
      }
      case Outcome::Action::HugeContentLength: {
        // Kept open: a client that trusts the length waits for the rest until its deadline.
        auto [ec, n] = co_await asio::async_write(connection->socket, asio::buffer(kHugeLengthReply), kUseTuple);
        if (!ec) co_await drain(connection->socket);
        break;
      }
      case Outcome::Action::Upgrade:
      case Outcome::Action::CloseWithoutTcpClose:
        co_await run_stream(std::move(connection->socket), std::move(request), std::move(outcome.vault_instance_id),
                            outcome.action == Outcome::Action::CloseWithoutTcpClose);
        break;
    }
  }

  asio::awaitable<void> answer(HttpConnection& connection, const Outcome& outcome) {
    http::response<http::string_body> response{static_cast<http::status>(outcome.status), 11};
    response.set(http::field::content_type, "application/json");
    response.keep_alive(false);
    response.body() = outcome.body;
    response.prepare_payload();
    co_await http::async_write(connection.socket, response, kUseTuple);  // a failed write only ends early
    error_code ignored;
    connection.socket.shutdown(tcp::socket::shutdown_send, ignored);
    connection.abort();
  }

  // `silenced`: the stream is accepted and at once sent a Close without a TCP close.
  asio::awaitable<void> run_stream(tcp::socket socket, http::request<http::string_body> request,
                                   std::string vault_instance_id, bool silenced) {
    auto stream = std::make_shared<EventConnection>(std::move(socket), std::move(vault_instance_id));
    stream->ws.set_option(websocket::stream_base::timeout{kHandshakeTimeout, websocket::stream_base::none(), false});
    auto [accept_ec] = co_await stream->ws.async_accept(request, kUseTuple);
    if (accept_ec || stopping) co_return;
    if (silenced) {
      stream->silenced = true;
      silent.push_back(stream);
      report_stream("stream-silenced", stream->vault_instance_id);
    } else {
      // The vault may have gone while the handshake was under way.
      if (service.state().vault_by_instance(stream->vault_instance_id) == nullptr) {
        stream->close(websocket::close_code::normal);
      }
      streams.push_back(stream);
      report_stream("stream-opened", stream->vault_instance_id);
      asio::co_spawn(io, write_loop(stream), ignore_exception);
    }

    beast::flat_buffer incoming;  // clients have nothing to say; pings and closes are answered by the stream
    while (!stream->silenced) {
      auto [ec, n] = co_await stream->ws.async_read(incoming, kUseTuple);
      if (ec) break;
      incoming.consume(incoming.size());
    }
    if (stream->silenced && !stopping) {
      // Past the stream, on the socket: the client's answer to the Close goes unanswered.
      auto& raw = beast::get_lowest_layer(stream->ws);
      auto [ec, n] = co_await asio::async_write(raw, asio::buffer(kCloseFrame), kUseTuple);
      if (!ec) co_await drain(raw);
    }
    stream->ended = true;
    stream->wake.cancel();
    streams.remove(stream);
    silent.remove(stream);
    report_stream("stream-closed", stream->vault_instance_id);
    if (stopping && streams.empty()) stop_timer.cancel();
  }

  asio::awaitable<void> write_loop(std::shared_ptr<EventConnection> stream) {
    auto self = shared_from_this();
    while (!stream->ended) {
      if (stream->silenced) {
        // Ends the reader's wait, so that it sends the Close on the bare socket.
        error_code ignored;
        beast::get_lowest_layer(stream->ws).cancel(ignored);
        break;
      }
      if (!stream->outbox.empty()) {
        const std::string frame = std::move(stream->outbox.front());
        stream->outbox.pop_front();
        stream->ws.text(true);
        auto [ec, n] = co_await stream->ws.async_write(asio::buffer(frame), kUseTuple);
        if (ec) break;
        continue;
      }
      if (stream->closing) {
        co_await stream->ws.async_close(stream->close_code, kUseTuple);
        break;
      }
      stream->wake.expires_at(asio::steady_timer::time_point::max());
      co_await stream->wake.async_wait(kUseTuple);
    }
  }

  void stop() {
    if (stopping) return;
    stopping = true;
    error_code ignored;
    acceptor.close(ignored);
    for (const auto& weak : http_connections) {
      if (auto connection = weak.lock()) connection->abort();
    }
    http_connections.clear();
    for (const auto& stream : silent) {
      error_code ignored_close;  // it takes part in no closing handshake
      beast::get_lowest_layer(stream->ws).close(ignored_close);
    }
    for (const auto& stream : streams) stream->close(websocket::close_code::going_away);
    if (streams.empty()) return;
    stop_timer.expires_after(kStopGrace);
    stop_timer.async_wait([self = shared_from_this()](error_code ec) {
      if (ec) return;
      for (const auto& stream : self->streams) {
        error_code ignored_close;
        beast::get_lowest_layer(stream->ws).close(ignored_close);
      }
    });
  }

  asio::io_context& io;
  tcp::acceptor acceptor;
  asio::steady_timer stop_timer;
  Service service;
  Logger log;
  bool stopping = false;
  std::list<std::weak_ptr<HttpConnection>> http_connections;
  std::list<std::shared_ptr<EventConnection>> streams;
  std::list<std::shared_ptr<EventConnection>> silent;  // sent a Close, TCP still open
};

Server::Server(asio::io_context& io, ServiceConfig config, Logger log)
    : impl_(std::make_shared<Impl>(io, std::move(config), std::move(log))) {}

Server::~Server() = default;

Expected<std::uint16_t, std::string> Server::listen(std::uint16_t port) {
  error_code ec;
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  tcp::acceptor& acceptor = impl_->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) {
    const tcp::endpoint bound = acceptor.local_endpoint(ec);
    if (!ec) return bound.port();
  }
  return Unexpected{"cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + ec.message()};
}

void Server::start() { asio::co_spawn(impl_->io, impl_->accept_loop(), ignore_exception); }

void Server::stop() { impl_->stop(); }

}  // namespace tarnwick::devservice

/*
 * Plays scripted WebSocket conversations on one io_context thread while a test thread observes and
 * pushes more. The constructor binds a loopback port and starts accept_loop, which spawns serve
 * for a new connection; serve records the handshake, asks the scripter what to do and, once
 * upgraded, starts write_loop beside its own read loop. The connection's queue joins both sides:
 * the script fills it, push appends through on_server, and write_loop empties it. Counters and
 * recorded data change under the mutex through record, which also wakes wait_until. Whichever
 * coroutine notices the end calls finish, which counts it once and forgets the connection.
 */
#include "support/ws_server.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "support/percent.hpp"

namespace tarnwick::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Makes an awaited operation return its error code in a tuple instead of throwing, so a peer that
// goes away is an ordinary branch in the coroutines below.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// With both end iterators given, std::equal is false for different lengths, so a prefix does not
// match. The casts are needed because std::tolower is undefined for negative char values.
bool same_name(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

}  // namespace

std::optional<std::string> WsHandshake::header(std::string_view name) const {
  for (const auto& [field, value] : headers) {
    if (same_name(field, name)) return value;
  }
  return std::nullopt;
}

std::optional<std::string> WsHandshake::query(std::string_view name) const {
  const auto mark = target.find('?');
  if (mark == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(target).substr(mark + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    // Without a further ampersand amp is npos and substr takes all that is left. For "a=1&b=2" the
    // first turn gives "a=1" and leaves "b=2".
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    const auto eq = pair.find('=');
    if (percent_decode(pair.substr(0, eq)) != name) continue;
    // A parameter without an equals sign is present with an empty value, which callers can tell
    // from the nullopt of an absent one.
    return eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1));
  }
  return std::nullopt;
}

namespace {
WsStep make_step(WsStep::Kind kind, std::string payload, std::size_t times = 1, std::chrono::milliseconds pause = {}) {
  WsStep step;
  step.kind = kind;
  step.payload = std::move(payload);
  step.times = times;
  step.pause = pause;
  return step;
}
}  // namespace

WsStep WsStep::text(std::string payload, std::size_t times) { return make_step(Kind::Text, std::move(payload), times); }
WsStep WsStep::binary(std::string payload) { return make_step(Kind::Binary, std::move(payload)); }
WsStep WsStep::ping(std::string payload, std::size_t times) { return make_step(Kind::Ping, std::move(payload), times); }
WsStep WsStep::raw(std::string bytes, std::size_t times) { return make_step(Kind::Raw, std::move(bytes), times); }
WsStep WsStep::close(std::string reason) { return make_step(Kind::Close, std::move(reason)); }
WsStep WsStep::drop() { return make_step(Kind::Drop, {}); }
WsStep WsStep::wait(std::chrono::milliseconds pause) { return make_step(Kind::Pause, {}, 1, pause); }
WsStep WsStep::drain() { return make_step(Kind::Drain, {}); }

namespace {

// One accepted connection. Touched only on the server's thread.
struct Connection {
  // The timers take their executor from ws, so ws has to stay declared before them.
  explicit Connection(tcp::socket socket) : ws(std::move(socket)), wake(ws.get_executor()), pause(ws.get_executor()) {}

  websocket::stream<tcp::socket> ws;
  WsHandshake handshake;
  std::deque<WsStep> queue;  // what is still to be sent
  asio::steady_timer wake;   // parked until there is something to send
  asio::steady_timer pause;
  bool open = false;    // upgraded, and not ended yet
  // Also decides who calls finish after the upgrade: the read loop in serve when true, write_loop
  // when false.
  bool reading = true;  // a read loop watches the connection
  bool ended = false;
  bool server_ended = false;  // a Close or Drop step, or the server stopping, ended it

  // Closing makes the operations pending on the socket complete with an error, which is how the
  // coroutines learn of it. Errors are dropped because the peer may have closed first.
  void close_socket() {
    error_code ignored;
    ws.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
    ws.next_layer().close(ignored);
  }
  // Ends the wait in write_loop, which then looks at the queue again. With no wait pending this
  // does nothing, and no step is missed, since write_loop checks the queue before it parks.
  void kick() { wake.cancel(); }
};

}  // namespace

struct WsServer::State {
  asio::io_context io{1};
  // Keeps run from returning while nothing is pending; the destructor resets it so that the thread
  // can end.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  tcp::acceptor acceptor{io};
  Scripter scripter;
  std::uint16_t port = 0;
  std::thread thread;

  // The server's thread only.
  std::vector<std::shared_ptr<Connection>> connections;
  bool stopping = false;

  // Shared with the test thread.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  // Counts calls of record, so that wait_until can tell whether something happened while it did
  // not hold the lock.
  std::uint64_t changes = 0;
  std::size_t accepted = 0;
  std::vector<WsHandshake> handshakes;
  std::size_t open = 0;
  std::size_t client_closes = 0;
  std::vector<std::string> pongs;
  std::vector<std::string> received;

  // The mutex is not recursive, so update must not call record or read itself.
  template <class F>
  void record(F&& update) {
    {
      const std::lock_guard lock(mutex);
      update();
      ++changes;
    }
    changed.notify_all();
  }

  // The plain auto return type copies the result while the lock is held, so no caller keeps a
  // reference into data that the server's thread goes on changing.
  template <class F>
  auto read(F&& look) const {
    const std::lock_guard lock(mutex);
    return look();
  }

  // Runs `work` on the server's thread and returns its result.
  template <class F>
  auto on_server(F&& work) {
    using R = decltype(work());
    // Posting and then waiting on the server's own thread would block the very thread that has to
    // run the work.
    if (io.get_executor().running_in_this_thread()) return work();
    std::promise<R> done;
    auto future = done.get_future();
    asio::post(io, [&] { done.set_value(work()); });
    return future.get();
  }

  void finish(Connection& c) {
    if (c.ended) return;
    c.ended = true;
    const bool was_open = c.open;
    c.open = false;
    // An end is the client's unless a step, a refusal or the destructor claimed it first. A
    // connection that breaks before its upgrade counts here too, but leaves the number of open
    // streams alone.
    const bool by_client = !c.server_ended && !stopping;
    record([&] {
      if (was_open) --open;
      if (by_client) ++client_closes;
    });
    c.kick();
    c.pause.cancel();
    // Drops the list's share only; the calling coroutine holds its own, so c is still valid here.
    std::erase_if(connections, [&](const auto& p) { return p.get() == &c; });
  }

  asio::awaitable<void> write_loop(std::shared_ptr<Connection> c);
  asio::awaitable<void> serve(std::shared_ptr<Connection> c);
  asio::awaitable<void> accept_loop();
};

asio::awaitable<void> WsServer::State::write_loop(std::shared_ptr<Connection> c) {
  // A stream that does not read its client ends here when the server stops.
  while (!c->ended && !stopping) {
    if (c->queue.empty()) {
      c->wake.expires_at(asio::steady_timer::time_point::max());
      co_await c->wake.async_wait(kAwait);
      continue;
    }
    // Moved into the coroutine's frame because the asynchronous writes below refer to the payload
    // without copying it.
    WsStep step = std::move(c->queue.front());
    c->queue.pop_front();
    error_code ec;
    switch (step.kind) {
      case WsStep::Kind::Text:
      case WsStep::Kind::Binary:
        c->ws.text(step.kind == WsStep::Kind::Text);
        for (std::size_t i = 0; i < step.times && !ec && !c->ended; ++i) {
          std::tie(ec, std::ignore) = co_await c->ws.async_write(asio::buffer(step.payload), kAwait);
        }
        break;
      case WsStep::Kind::Ping: {
        // A control frame carries at most 125 bytes, which is the capacity of ping_data.
        const websocket::ping_data payload(step.payload.data(), step.payload.size());
        for (std::size_t i = 0; i < step.times && !ec && !c->ended; ++i) {
          std::tie(ec) = co_await c->ws.async_ping(payload, kAwait);
        }
        break;
      }
      case WsStep::Kind::Raw:
        for (std::size_t i = 0; i < step.times && !ec && !c->ended; ++i) {
          // Written to the socket beneath the WebSocket stream, so no frame header is added.
          std::tie(ec, std::ignore) =
              co_await asio::async_write(c->ws.next_layer(), asio::buffer(step.payload), kAwait);
        }
        break;
      case WsStep::Kind::Close: {
        // Set before the wait below, during which the read loop may see the client's answer and
        // call finish; set afterwards, the end would be counted as the client's.
        c->server_ended = true;
        websocket::close_reason reason(websocket::close_code::normal);
        reason.reason.assign(step.payload.data(), step.payload.size());
        co_await c->ws.async_close(reason, kAwait);  // the read loop sees the client's answer
        ec = asio::error::shut_down;                 // nothing more to send
        break;
      }
      case WsStep::Kind::Drop:
        c->server_ended = true;
        c->close_socket();
        ec = asio::error::shut_down;
        break;
      case WsStep::Kind::Pause:
        c->pause.expires_after(step.pause);
        // A cancelled pause comes back as an error, so finish and the destructor end the loop here
        // instead of letting the next step run.
        std::tie(ec) = co_await c->pause.async_wait(kAwait);
        break;
      case WsStep::Kind::Drain: {
        char bytes[512];
        while (!ec)
          std::tie(ec, std::ignore) = co_await c->ws.next_layer().async_read_some(asio::buffer(bytes), kAwait);
        break;
      }
    }
    if (ec) break;
  }
  if (!c->reading) finish(*c);  // nobody else will notice the end
}

asio::awaitable<void> WsServer::State::serve(std::shared_ptr<Connection> c) {
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  if (auto [ec, n] = co_await http::async_read(c->ws.next_layer(), buffer, request, kAwait); ec) {
    finish(*c);
    co_return;
  }
  c->handshake.target = std::string(request.target());
  for (const auto& field : request) {
    c->handshake.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  // Recorded before the reply is chosen, so a test sees the handshake even when it is refused or
  // left unanswered.
  record([&] { handshakes.push_back(c->handshake); });
  const WsScript script = scripter ? scripter(c->handshake) : WsScript{};

  if (script.reply == WsScript::Reply::Never) {
    // Silent: only notice when the client goes.
    char byte = 0;
    while (!c->ended) {
      if (auto [ec, n] = co_await c->ws.next_layer().async_read_some(asio::buffer(&byte, 1), kAwait); ec) break;
    }
    finish(*c);
    co_return;
  }
  if (script.reply == WsScript::Reply::Refuse) {
    http::response<http::string_body> response{static_cast<http::status>(script.refuse_status), 11};
    response.set(http::field::connection, "close");
    response.prepare_payload();
    co_await http::async_write(c->ws.next_layer(), response, kAwait);
    c->server_ended = true;
    c->close_socket();
    finish(*c);
    co_return;
  }

  // Beast runs this callback from within a read, so pongs are recorded while the read loop runs
  // and not for a script with read_client false.
  c->ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::pong) record([&] { pongs.emplace_back(payload); });
  });
  // The request has already been taken off the socket, so it is handed over rather than read
  // again.
  if (auto [ec] = co_await c->ws.async_accept(request, kAwait); ec) {
    finish(*c);
    co_return;
  }
  // Nothing suspends between here and the filling of the queue, so a push cannot get in ahead of
  // the script's steps.
  c->open = true;
  record([&] { ++open; });
  c->queue.assign(script.steps.begin(), script.steps.end());
  c->reading = script.read_client;
  asio::co_spawn(io, write_loop(c), asio::detached);
  if (!c->reading) co_return;

  while (true) {
    beast::flat_buffer message;
    auto [ec, n] = co_await c->ws.async_read(message, kAwait);
    if (ec) break;
    record([&] { received.push_back(beast::buffers_to_string(message.data())); });
  }
  finish(*c);
}

asio::awaitable<void> WsServer::State::accept_loop() {
  while (true) {
    auto [ec, socket] = co_await acceptor.async_accept(kAwait);
    if (ec) co_return;  // stopping, or the listener is broken: either way no more connections
    record([&] { ++accepted; });
    auto c = std::make_shared<Connection>(std::move(socket));
    connections.push_back(c);
    asio::co_spawn(io, serve(c), asio::detached);
  }
}

WsServer::WsServer(Scripter scripter) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.scripter = std::move(scripter);
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
  s.acceptor.open(endpoint.protocol());
  s.acceptor.set_option(tcp::acceptor::reuse_address(true));
  s.acceptor.bind(endpoint);
  s.acceptor.listen();
  // Port 0 above let the system choose; the number is read back before the thread starts, which is
  // why port() needs no lock.
  s.port = s.acceptor.local_endpoint().port();
  asio::co_spawn(s.io, s.accept_loop(), asio::detached);
  s.thread = std::thread([&s] { s.io.run(); });
}

WsServer::~WsServer() {
  State& s = *state_;
  asio::post(s.io, [&s] {
    s.stopping = true;
    error_code ignored;
    s.acceptor.close(ignored);
    // The closed sockets' coroutines resume after this handler returns, so finish does not erase
    // from the list during the loop.
    for (const auto& c : s.connections) {
      c->server_ended = true;
      c->close_socket();
      c->kick();
      c->pause.cancel();
    }
    s.work.reset();
  });
  s.thread.join();
  s.connections.clear();
}

std::uint16_t WsServer::port() const noexcept { return state_->port; }

std::size_t WsServer::accepted() const {
  return state_->read([&] { return state_->accepted; });
}
std::vector<WsHandshake> WsServer::handshakes() const {
  return state_->read([&] { return state_->handshakes; });
}
std::size_t WsServer::open_streams() const {
  return state_->read([&] { return state_->open; });
}
std::size_t WsServer::client_closes() const {
  return state_->read([&] { return state_->client_closes; });
}
std::vector<std::string> WsServer::pongs() const {
  return state_->read([&] { return state_->pongs; });
}
std::vector<std::string> WsServer::received() const {
  return state_->read([&] { return state_->received; });
}

std::size_t WsServer::push(WsStep step, std::function<bool(const WsHandshake&)> which) {
  State& s = *state_;
  // Blocks until the step is queued, so the count is final on return, while the sending itself
  // happens later.
  return s.on_server([&] {
    std::size_t queued = 0;
    for (const auto& c : s.connections) {
      if (!c->open || (which && !which(c->handshake))) continue;
      c->queue.push_back(step);
      c->kick();
      ++queued;
    }
    return queued;
  });
}

std::size_t WsServer::push_text(std::string text, std::function<bool(const WsHandshake&)> which) {
  return push(WsStep::text(std::move(text)), std::move(which));
}

std::size_t WsServer::push_text_to_vault(std::string_view vault_instance_id, std::string text) {
  return push_text(std::move(text), [vault_instance_id](const WsHandshake& handshake) {
    return handshake.query("vaultInstanceId") == vault_instance_id;
  });
}

bool WsServer::wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) const {
  const State& s = *state_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(s.mutex);
  while (true) {
    // The condition runs unlocked because the accessors it calls take the same mutex. If seen is 4
    // and a pong arrives meanwhile, changes becomes 5 and the wait below returns at once, so the
    // change is not missed.
    const auto seen = s.changes;
    lock.unlock();
    if (condition()) return true;
    lock.lock();
    // False means the deadline passed without a further change; the condition then gets one last
    // check.
    if (!s.changed.wait_until(lock, deadline, [&] { return s.changes != seen; })) {
      lock.unlock();
      return condition();
    }
  }
}

}  // namespace tarnwick::testing

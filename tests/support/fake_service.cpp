#include "fake_service.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string_view>
#include <thread>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "support/percent.hpp"

namespace tarnwick::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
// Errors arrive as the first element of a tuple instead of being thrown, so each coroutine checks
// them where they occur and leaves by a plain `co_return`.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The decoded value of query parameter `name` in `target`.
std::string query_parameter(std::string_view target, std::string_view name) {
  const auto question = target.find('?');
  if (question == std::string_view::npos) return {};
  std::string_view rest = target.substr(question + 1);
  // Takes one pair per round: in "/e?a=1&b=2" the first is "a=1", the "&" at index 3 is skipped,
  // and "b=2" remains. The first match wins, and the name is compared undecoded.
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    const auto eq = pair.find('=');
    // A name without "=" counts as absent, while "name=" gives an empty value; the caller sees an
    // empty string for both.
    if (pair.substr(0, eq) == name && eq != std::string_view::npos) return percent_decode(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return {};
}

// A value that is no object, a missing key and a member that is no string give the same empty
// string, so callers need no checks of their own, but cannot tell these cases apart either.
std::string member_string(const boost::json::value& value, std::string_view key) {
  if (const auto* object = value.if_object()) {
    if (const auto* found = object->if_contains(key); found != nullptr && found->is_string()) {
      return std::string(found->get_string());
    }
  }
  return {};
}

}  // namespace

// The request id is fixed and does not echo the one in the call.
FakeReply FakeReply::with_result(const boost::json::value& result) {
  boost::json::object body;
  body["requestId"] = "fake-reply";
  body["result"] = result;
  return FakeReply{200, boost::json::serialize(body), {}};
}

FakeReply FakeReply::error(unsigned status, std::string_view code) {
  boost::json::object error;
  error["code"] = code;
  error["message"] = "refused by the fake service";
  boost::json::object body;
  body["error"] = std::move(error);
  return FakeReply{status, boost::json::serialize(body), {}};
}

// For texts and pings `times` repeats the same payload, so a flood of messages needs a single
// queue entry. The kinds without a payload ignore it.
StreamPush StreamPush::text(std::string payload, std::size_t times) { return {Kind::Text, std::move(payload), times}; }
StreamPush StreamPush::binary(std::string payload) { return {Kind::Binary, std::move(payload), 1}; }
StreamPush StreamPush::ping(std::string payload, std::size_t times) { return {Kind::Ping, std::move(payload), times}; }
StreamPush StreamPush::close() { return {Kind::Close, {}, 1}; }
StreamPush StreamPush::close_keep_open() { return {Kind::CloseKeepOpen, {}, 1}; }
StreamPush StreamPush::drop() { return {Kind::Drop, {}, 1}; }

namespace {

// One accepted event stream; used on the service's thread only.
struct WsConnection {
  explicit WsConnection(tcp::socket socket) : ws(std::move(socket)) {}
  websocket::stream<tcp::socket> ws;
  // Messages wait here because a WebSocket stream allows one write at a time; `drain` takes them
  // from the front.
  std::deque<StreamPush> outbox;
  // True while a `drain` runs for this connection; it keeps `enqueue` from starting a second one,
  // whose writes would overlap the first's.
  bool writing = false;
  std::size_t record = 0;  // index into Impl::streams
  bool lingering = false;  // past its Close: held open, no longer read as a WebSocket
};

}  // namespace

// The settings and records are shared between the test's threads and the service's, under `mutex`.
// `port` and `token` need no lock: the constructor sets them before the thread starts, and they
// are just read afterwards.
struct FakeService::Impl {
  std::uint16_t port = 0;
  std::string token;
  std::set<std::string> other_tokens;  // under the mutex

  // Declared before the run time: coroutine frames that the run time destroys
  // still update these on their way out.
  mutable std::mutex mutex;
  // Notified by `locked` after each change and waited on in `wait_for`. Mutable, like the mutex,
  // because the const readers use them.
  mutable std::condition_variable changed;
  // Behaviour.
  std::vector<protocol::FileManagerRoot> roots;
  // A path stored with no badge and a path that is not stored are answered alike, with a null
  // badge.
  std::map<std::string, std::optional<std::string>> badges;
  std::map<std::string, bool> folders;
  std::uint32_t handshake_version = 1;
  std::chrono::milliseconds query_delay{0};
  QueryHook hook;
  // Counts down on queries that carry a known session; other calls leave it alone.
  std::size_t failures_left = 0;
  unsigned failure_status = 503;
  std::set<std::string> sessions;
  // Not reset by `forget_sessions`, so a handshake after it gets a fresh id rather than one that
  // was forgotten.
  std::size_t sessions_made = 0;
  struct Fault {
    std::size_t left = 0;
    Reply reply;
  };
  // The transparent comparison lets `take_fault` look up a `string_view` without building a
  // string. Keys hold the path without its query string.
  std::map<std::string, Fault, std::less<>> faults;  // by request path
  std::set<std::string> refused_vaults;
  // Records.
  std::vector<Call> calls;
  // Append-only, because `WsConnection::record` and `serve_events` keep indices into it: erasing
  // an entry would redirect their updates to another stream.
  std::vector<Stream> streams;
  std::size_t accepted = 0;
  // Connections whose handler has not ended yet, event streams included; `accepted` is the running
  // total.
  std::size_t open = 0;

  asio::io_context io{1};
  // Keeps the thread running while nothing listens yet (Listen::Later).
  asio::executor_work_guard<asio::io_context::executor_type> keep_running{io.get_executor()};
  tcp::acceptor acceptor{io};
  std::thread thread;
  // Service thread only.
  std::vector<std::shared_ptr<WsConnection>> live;
  bool listening = false;

  void begin_listening() {
    // Makes a second `start_listening`, or one after `Listen::Now`, harmless. The flag has no
    // lock: this runs either before the thread exists or on that thread.
    if (listening) return;
    listening = true;
    acceptor.listen();
    asio::co_spawn(io, accept_loop(), asio::detached);
  }

  template <class F>
  auto locked(F f) {
    // The mutex is not recursive, so `f` must not call `locked`, or anything that does, such as
    // `authorises`.
    std::lock_guard lock(mutex);
    // Declared after the lock and so destroyed before it: waiters are notified once `f` has
    // finished, or has thrown, while the mutex is still held.
    struct Notify {
      Impl& impl;
      ~Notify() { impl.changed.notify_all(); }
    } notify{*this};
    return f();
  }

  asio::awaitable<void> accept_loop() {
    while (true) {
      auto [ec, socket] = co_await acceptor.async_accept(kTuple);
      if (ec) co_return;
      // Both counters move in one step before the handler starts, so a test that sees the
      // connection accepted also finds it counted as open until the handler ends.
      locked([&] {
        ++accepted;
        ++open;
      });
      // Spawned rather than awaited, so that a delayed or withheld reply on one connection does
      // not hold up the next accept.
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }

  // Counts a connection as closed when its handler ends, whichever way.
  struct OpenGuard {
    Impl& impl;
    ~OpenGuard() {
      impl.locked([&] { --impl.open; });
    }
  };

  asio::awaitable<void> serve(tcp::socket socket) {
    OpenGuard guard{*this};
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    auto [ec, n] = co_await http::async_read(socket, buffer, request, kTuple);
    if (ec) co_return;
    if (websocket::is_upgrade(request)) {
      // Awaited in place, so that `guard` keeps the connection counted as open for as long as the
      // stream lasts.
      co_await serve_events(std::move(socket), std::move(request));
      co_return;
    }

    Call call;
    call.method = std::string(request.method_string());
    call.target = std::string(request.target());
    for (const auto& field : request) call.headers.emplace_back(field.name_string(), field.value());
    call.body = request.body();
    boost::system::error_code parse_error;
    // A body that is not JSON, an empty one included, is recorded with a null `json` instead of
    // ending the handler with an exception.
    call.json = boost::json::parse(call.body, parse_error);
    if (parse_error) call.json = nullptr;
    call.at = std::chrono::steady_clock::now();
    // Worked out before the block below, because it takes the lock itself.
    const bool authorised = authorises(request[http::field::authorization]);
    std::optional<Reply> fault;
    // Recording the call and deciding its reply share one lock, so whoever sees the call in the
    // records also sees what it changed, such as a new session or a used-up failure.
    FakeReply reply = locked([&] {
      calls.push_back(call);
      fault = take_fault(call.target);
      // A fault replaces the answer altogether: no session is made, no planned failure is used up
      // and the hook is not asked.
      return fault ? FakeReply{} : answer(call, authorised);
    });
    if (fault) {
      co_await play(socket, std::move(*fault));
      co_return;
    }

    if (reply.delay.count() > 0) {
      // Wait, but notice a client that gives up meanwhile.
      asio::steady_timer timer(io, reply.delay);
      char byte = 0;
      // Whichever finishes first cancels the other. Index 0 is the timer; index 1 means the read
      // completed, as it does when the client hangs up, and then no response is written.
      auto waited = co_await (timer.async_wait(kTuple) || socket.async_read_some(asio::buffer(&byte, 1), kTuple));
      if (waited.index() == 1) co_return;
    }

    http::response<http::string_body> response{static_cast<http::status>(reply.status), 11};
    response.set(http::field::content_type, "application/json");
    response.keep_alive(false);
    response.body() = std::move(reply.body);
    // Computes the Content-Length, so it follows the assignment of the body.
    response.prepare_payload();
    co_await http::async_write(socket, response, kTuple);
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  // Under the lock: the hand-made reply due for a request to `target`, if any.
  std::optional<Reply> take_fault(std::string_view target) {
    // Faults go by path alone: "/v1/query?x=1" finds the one for "/v1/query", and without a "?"
    // the whole target is used.
    const auto found = faults.find(target.substr(0, target.find('?')));
    // A used-up entry stays in the map with its reply moved away, so the count has to be checked
    // before the reply is touched.
    if (found == faults.end() || found->second.left == 0) return std::nullopt;
    // The last one is handed over rather than copied: a test's huge reply is held once.
    if (--found->second.left == 0) return std::move(found->second.reply);
    return found->second.reply;
  }

  // Writes a hand-made reply in its pieces and closes; or, for one that never comes,
  // holds the connection until the client lets it go.
  asio::awaitable<void> play(tcp::socket& socket, Reply reply) {
    // Reading is how the end is noticed: bytes that arrive are dropped, and the loop ends when the
    // read fails, as it does once the client hangs up.
    if (!reply.answer) {
      char byte = 0;
      while (true) {
        auto [read_error, n] = co_await socket.async_read_some(asio::buffer(&byte, 1), kTuple);
        if (read_error) co_return;
      }
    }
    asio::steady_timer timer(io, reply.delay);
    if (reply.delay.count() > 0) co_await timer.async_wait(kTuple);
    std::string_view rest = reply.bytes;
    while (!rest.empty()) {
      // A chunk of 0 means all at once. Ten bytes in chunks of 4 go out as 4, 4 and 2, with the
      // gap after the first two pieces and none after the last.
      const std::string_view piece = rest.substr(0, reply.chunk == 0 ? rest.size() : reply.chunk);
      auto [write_error, n] = co_await asio::async_write(socket, asio::buffer(piece.data(), piece.size()), kTuple);
      if (write_error) co_return;  // the client gave up
      rest.remove_prefix(piece.size());
      if (!rest.empty() && reply.gap.count() > 0) {
        timer.expires_after(reply.gap);
        co_await timer.async_wait(kTuple);
      }
    }
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  // Under the lock.
  FakeReply answer(const Call& call, bool authorised) {
    // The order of the checks decides which refusal a call gets: token first, then method and
    // path, then the session. A bad token on an unknown path is therefore a 401, not a 404.
    if (!authorised) return FakeReply::error(401, "unauthorised");
    if (call.method != "POST") return FakeReply{404, "<html>not found</html>", {}};
    if (call.target == "/v1/handshake") {
      // The first is "session-1". Earlier sessions stay valid beside it until `forget_sessions`
      // clears them.
      const std::string session = "session-" + std::to_string(++sessions_made);
      sessions.insert(session);
      boost::json::object body;
      body["protocolVersion"] = handshake_version;
      body["serverVersion"] = "fake";
      body["catalogRevision"] = "1";
      body["clientId"] = member_string(call.json, "clientId");
      body["sessionId"] = session;
      return FakeReply{200, boost::json::serialize(body), {}};
    }
    if (call.target != "/v1/query") return FakeReply{404, "<html>not found</html>", {}};
    // Comes before the planned failures, so a query with a stale session does not use one up.
    if (!sessions.contains(member_string(call.json, "sessionId"))) return FakeReply::error(401, "session-unknown");
    if (failures_left > 0) {
      --failures_left;
      return FakeReply::error(failure_status, "unavailable");
    }
    const boost::json::value* query = nullptr;
    if (const auto* object = call.json.if_object()) query = object->if_contains("query");
    // Gives the hook and the table a JSON null when the body has no "query". Static, so that the
    // pointer to it outlives the branch.
    static const boost::json::value kNull;
    if (query == nullptr) query = &kNull;
    if (hook) {
      // Runs on the service's thread with the mutex held, so a hook must not call back into the
      // service: a setter or reader would lock again, and a push would wait for this very thread.
      // An empty result falls through to the table; a reply from the hook keeps its own delay, not
      // `query_delay`.
      if (auto hooked = hook(*query)) return *hooked;
    }
    FakeReply reply = FakeReply::with_result(table_result(*query));
    reply.delay = query_delay;
    return reply;
  }

  // Under the lock.
  boost::json::value table_result(const boost::json::value& query) const {
    const std::string type = member_string(query, "type");
    if (type == "fileManager.roots") {
      boost::json::array vaults;
      for (const auto& root : roots)
        vaults.push_back(boost::json::object{{"vaultInstanceId", root.vault_instance_id}, {"root", root.root}});
      return boost::json::object{{"vaults", std::move(vaults)}};
    }
    if (type == "fileManager.badges") {
      boost::json::array entries;
      // `as_object` cannot throw here: the type was read from the query, and `member_string` gives
      // a non-empty string for objects alone.
      if (const auto* paths = query.as_object().if_contains("paths"); paths != nullptr && paths->is_array()) {
        for (const auto& path : paths->get_array()) {
          // Skipped without an entry, so the answer can be shorter than the list of paths. Strings
          // keep their order, and repeated ones are answered each time.
          if (!path.is_string()) continue;
          boost::json::object entry;
          entry["path"] = path;
          const auto found = badges.find(std::string(path.get_string()));
          if (found != badges.end() && found->second) {
            entry["badge"] = *found->second;
          } else {
            entry["badge"] = nullptr;
          }
          entries.push_back(std::move(entry));
        }
      }
      return boost::json::object{{"entries", std::move(entries)}};
    }
    if (type == "fileManager.folder") {
      const auto found = folders.find(member_string(query, "path"));
      return boost::json::object{{"vault", found != folders.end() && found->second}};
    }
    // A type not known here still gets status 200, with a null result.
    return nullptr;
  }

  bool authorises(std::string_view header) {
    // The service's own token needs no lock. The extra ones do, and are compared with what follows
    // the 7 characters of "Bearer ".
    if (header == "Bearer " + token) return true;
    return header.starts_with("Bearer ") &&
           locked([&] { return other_tokens.contains(std::string(header.substr(7))); });
  }

  asio::awaitable<void> serve_events(tcp::socket socket, http::request<http::string_body> request) {
    Stream stream;
    stream.target = std::string(request.target());
    stream.client_id = query_parameter(stream.target, "clientId");
    stream.session_id = query_parameter(stream.target, "sessionId");
    stream.vault = query_parameter(stream.target, "vaultInstanceId");
    stream.at = std::chrono::steady_clock::now();
    const bool authorised = authorises(request[http::field::authorization]);
    std::optional<Reply> fault;
    // The stream is recorded before its fate is decided, so refused ones show up in `streams()`
    // too, with `accepted` left unset.
    const auto [record, known_session] = locked([&] {
      streams.push_back(stream);
      fault = take_fault(stream.target);
      // Looked at when no planned fault was taken, so a fault queued for this path comes first.
      // The refusal is recorded like any other attempt.
      if (!fault && refused_vaults.contains(stream.vault)) fault = Reply::status(503, "");
      return std::pair{streams.size() - 1, sessions.contains(stream.session_id)};
    });
    if (fault) {
      co_await play(socket, std::move(*fault));
      co_return;
    }
    if (!authorised || !known_session) {
      http::response<http::string_body> refusal{http::status::unauthorized, request.version()};
      refusal.keep_alive(false);
      refusal.prepare_payload();
      co_await http::async_write(socket, refusal, kTuple);
      co_return;
    }

    // Shared between this coroutine, `live` and a running `drain`, which may still be sending when
    // this coroutine lets go.
    auto connection = std::make_shared<WsConnection>(std::move(socket));
    connection->record = record;
    // The upgrade request has already been read off the socket, so it is passed in rather than
    // awaited again.
    auto [accept_error] = co_await connection->ws.async_accept(request, kTuple);
    if (accept_error) co_return;
    // Listed before it is marked open, so a test that waits for `open_streams` and then pushes
    // finds the connection.
    live.push_back(connection);
    locked([&] {
      streams[record].accepted = true;
      streams[record].open = true;
    });

    beast::flat_buffer buffer;
    // What the client sends is thrown away, but the read must stay pending: Beast handles incoming
    // pings and Close frames inside it, and its failure is how the end of the stream is noticed.
    while (true) {
      auto [read_error, size] = co_await connection->ws.async_read(buffer, kTuple);
      if (read_error) break;
      buffer.consume(buffer.size());
    }
    if (connection->lingering) {
      // Whatever the client sends (its own Close) goes unanswered until it hangs up.
      auto& socket = beast::get_lowest_layer(connection->ws);
      char bytes[256];
      while (true) {
        auto [error, size] = co_await socket.async_read_some(asio::buffer(bytes), kTuple);
        if (error) break;
      }
    }
    // Taken off the list before it is marked closed: once a test sees the stream closed, a push no
    // longer matches it.
    std::erase(live, connection);
    locked([&] { streams[record].open = false; });
  }

  void enqueue(const std::shared_ptr<WsConnection>& connection, StreamPush message) {
    connection->outbox.push_back(std::move(message));
    // The running `drain` looks at the queue again after each message, so it picks this one up
    // too.
    if (connection->writing) return;
    connection->writing = true;
    asio::co_spawn(io, drain(connection), asio::detached);
  }

  // Holds its own reference to the connection, which may leave `live` during a write.
  asio::awaitable<void> drain(std::shared_ptr<WsConnection> connection) {
    while (!connection->outbox.empty()) {
      const StreamPush message = std::move(connection->outbox.front());
      connection->outbox.pop_front();
      co_await send(*connection, message);
    }
    // Nothing suspends between finding the queue empty and this line, and both run on the
    // service's thread, so no message can slip in and be left without a sender.
    connection->writing = false;
  }

  // A failed write ends the message (a dropped or closed stream fails every later one).
  static asio::awaitable<void> send(WsConnection& connection, const StreamPush& message) {
    using Kind = StreamPush::Kind;
    auto& ws = connection.ws;
    if (message.kind == Kind::Close) {
      co_await ws.async_close(websocket::close_code::normal, kTuple);
      co_return;
    }
    if (message.kind == Kind::CloseKeepOpen) {
      // Written under the WebSocket layer, which is withdrawn first so that it neither
      // answers the client's Close nor closes the connection after it.
      static constexpr unsigned char kClose[] = {0x88, 0x02, 0x03, 0xE8};  // Close, 1000, unmasked
      // Set before the cancel: the read it aborts resumes `serve_events`, which looks at this flag
      // to decide whether to hold the connection open.
      connection.lingering = true;
      auto& socket = beast::get_lowest_layer(ws);
      boost::system::error_code ignored;
      socket.cancel(ignored);
      co_await asio::async_write(socket, asio::buffer(kClose), kTuple);
      co_return;
    }
    if (message.kind == Kind::Drop) {
      boost::system::error_code ignored;
      // Closes the TCP socket with no Close frame, so the client sees the connection break off.
      // The pending read in `serve_events` fails and ends the stream there.
      beast::get_lowest_layer(ws).close(ignored);
      co_return;
    }
    // Control frames carry at most 125 bytes, so a longer payload is cut: 200 bytes go out as the
    // first 125.
    const websocket::ping_data ping(message.payload.data(),
                                    std::min(message.payload.size(), websocket::ping_data::static_capacity));
    for (std::size_t i = 0; i < message.times; ++i) {
      boost::system::error_code error;
      if (message.kind == Kind::Ping) {
        std::tie(error) = co_await ws.async_ping(ping, kTuple);
      } else {
        // False selects a binary message, the one kind left at this point.
        ws.text(message.kind == Kind::Text);
        std::tie(error, std::ignore) = co_await ws.async_write(asio::buffer(message.payload), kTuple);
      }
      if (error) co_return;
    }
  }

  // Runs `f` on the service's thread and waits for its result.
  template <class F>
  auto on_service_thread(F f) {
    // Lives on the caller's stack and is posted by reference, which holds because `get` blocks
    // until it has run. Called from the service's own thread, this would wait for itself for ever.
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    asio::post(io, [&task] { task(); });
    return result.get();
  }
};

FakeService::FakeService(Listen listen) : impl_(std::make_unique<Impl>()) {
  std::random_device random;
  impl_->token = "fake-token-" + std::to_string(random());
  impl_->acceptor.open(tcp::v4());
  // Bound even for `Listen::Later`, so the port and the hand-off text are known from the start,
  // while clients cannot connect until `start_listening`.
  impl_->acceptor.bind(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  impl_->port = impl_->acceptor.local_endpoint().port();
  // Done before the thread starts, so the acceptor needs no hand-over, and clients can connect as
  // soon as the constructor returns.
  if (listen == Listen::Now) impl_->begin_listening();
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

FakeService::~FakeService() {
  // Stops without waiting for open connections. Their suspended coroutines are destroyed with the
  // context, after the join, when no thread runs them any more.
  impl_->io.stop();
  impl_->thread.join();
}

std::uint16_t FakeService::port() const { return impl_->port; }
const std::string& FakeService::token() const { return impl_->token; }

// The version is the caller's choice and independent of `set_handshake_version`, so a test can
// make the two disagree.
std::string FakeService::handoff_text(std::uint32_t protocol_version) const {
  boost::json::object handoff;
  handoff["baseUrl"] = "http://127.0.0.1:" + std::to_string(impl_->port);
  handoff["protocolVersion"] = protocol_version;
  handoff["token"] = impl_->token;
  return boost::json::serialize(handoff);
}

void FakeService::write_handoff(const std::filesystem::path& path, std::uint32_t protocol_version) const {
  // The stream is a temporary, closed at the end of the statement, so the text is written out
  // before the permissions change.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << handoff_text(protocol_version);
  // As the application writes it: its token is for this user alone.
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

void FakeService::set_roots(std::vector<protocol::FileManagerRoot> roots) {
  impl_->locked([&] { impl_->roots = std::move(roots); });
}
void FakeService::set_badge(const std::string& path, std::optional<std::string> badge) {
  impl_->locked([&] { impl_->badges[path] = std::move(badge); });
}
void FakeService::set_folder(const std::string& path, bool vault) {
  impl_->locked([&] { impl_->folders[path] = vault; });
}
void FakeService::accept_token(std::string token) {
  impl_->locked([&] { impl_->other_tokens.insert(std::move(token)); });
}
void FakeService::set_handshake_version(std::uint32_t version) {
  impl_->locked([&] { impl_->handshake_version = version; });
}
// Applies to answers from the tables; replies from the hook, refusals and planned failures come
// without it.
void FakeService::set_query_delay(std::chrono::milliseconds delay) {
  impl_->locked([&] { impl_->query_delay = delay; });
}
void FakeService::set_query_hook(QueryHook hook) {
  impl_->locked([&] { impl_->hook = std::move(hook); });
}
// Replaces what is left of an earlier plan instead of adding to it. With a count of 2, the next
// two queries on a known session get `status` and the third is answered normally.
void FakeService::fail_next_queries(std::size_t count, unsigned status) {
  impl_->locked([&] {
    impl_->failures_left = count;
    impl_->failure_status = status;
  });
}
// The next query with an old session id gets a 401 "session-unknown". Streams already open are
// left alone, since the session is checked when a stream opens.
void FakeService::forget_sessions() {
  impl_->locked([&] { impl_->sessions.clear(); });
}
// Replaces the previous set, so an empty one lifts the refusal. It affects new streams, not those
// already open.
void FakeService::refuse_streams(std::set<std::string> vaults) {
  impl_->locked([&] { impl_->refused_vaults = std::move(vaults); });
}

void FakeService::fault_next(std::string_view path, std::size_t count, Reply reply) {
  // Overwrites any fault left for that path, so a count of 0 withdraws it.
  impl_->locked([&] { impl_->faults.insert_or_assign(std::string(path), Impl::Fault{count, std::move(reply)}); });
}
void FakeService::start_listening() {
  // Once the thread runs, the acceptor belongs to it, so listening starts there; the call returns
  // when it has.
  impl_->on_service_thread([this] {
    impl_->begin_listening();
    return 0;
  });
}

std::vector<FakeService::Call> FakeService::calls() const {
  std::lock_guard lock(impl_->mutex);
  // A copy made under the lock: later calls do not change it while the test looks through it.
  return impl_->calls;
}

std::vector<FakeService::Call> FakeService::calls_to(std::string_view target) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<Call> out;
  for (const auto& call : impl_->calls) {
    // Compares the whole target, query string included, unlike the faults, which go by path.
    if (call.target == target) out.push_back(call);
  }
  return out;
}

std::vector<boost::json::value> FakeService::queries(std::string_view type) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<boost::json::value> out;
  for (const auto& call : impl_->calls) {
    if (call.target != "/v1/query" || !call.json.is_object()) continue;
    const auto* query = call.json.as_object().if_contains("query");
    if (query == nullptr) continue;
    // An empty `type` lets every recorded query through, those that were refused or met a fault
    // included, since recording comes before the answer.
    if (!type.empty() && member_string(*query, "type") != type) continue;
    out.push_back(*query);
  }
  return out;
}

std::size_t FakeService::handshakes() const {
  std::lock_guard lock(impl_->mutex);
  // Counts attempts by target alone, so refused handshakes are in the number.
  return static_cast<std::size_t>(std::count_if(impl_->calls.begin(), impl_->calls.end(),
                                                [](const Call& call) { return call.target == "/v1/handshake"; }));
}

std::size_t FakeService::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->accepted;
}

std::size_t FakeService::open_connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->open;
}

std::vector<FakeService::Stream> FakeService::streams() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->streams;
}

std::size_t FakeService::streams_opened(std::string_view vault) const {
  std::lock_guard lock(impl_->mutex);
  return static_cast<std::size_t>(std::count_if(impl_->streams.begin(), impl_->streams.end(), [&](const Stream& s) {
    // Counts streams that completed the WebSocket handshake, even if closed since; an empty
    // `vault` matches them all. `open_streams` counts those still open.
    return s.accepted && (vault.empty() || s.vault == vault);
  }));
}

std::size_t FakeService::open_streams(std::string_view vault) const {
  std::lock_guard lock(impl_->mutex);
  return static_cast<std::size_t>(std::count_if(impl_->streams.begin(), impl_->streams.end(), [&](const Stream& s) {
    return s.open && (vault.empty() || s.vault == vault);
  }));
}

std::size_t FakeService::push(std::string_view vault, StreamPush message) {
  // Goes to the service's thread because `live` and the outboxes have no lock. The result says how
  // many streams the message was queued for, not that it has been sent.
  return impl_->on_service_thread([&] {
    std::vector<std::shared_ptr<WsConnection>> matching;
    for (const auto& connection : impl_->live) {
      // An exact match: here an empty `vault` stands for streams that named none, not for all of
      // them as in the counters.
      if (impl_->locked([&] { return impl_->streams[connection->record].vault == vault; })) {
        matching.push_back(connection);
      }
    }
    // The last one takes the message itself: a test's huge message is held once.
    for (std::size_t i = 0; i < matching.size(); ++i) {
      // With three matches the first two get copies and the third the original.
      impl_->enqueue(matching[i], i + 1 == matching.size() ? std::move(message) : message);
    }
    return matching.size();
  });
}

std::size_t FakeService::push_frame(std::string_view vault, std::string text) {
  return push(vault, StreamPush::text(std::move(text)));
}

void FakeService::close_streams(std::string_view vault) { push(vault, StreamPush::close()); }

bool FakeService::wait_for(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(impl_->mutex);
  while (true) {
    // The predicate runs unlocked because it typically calls readers such as `calls()`, which take
    // the same mutex.
    lock.unlock();
    if (predicate()) return true;
    // A change made between the predicate's check and this lock sends its notification unheard;
    // the short wait below then limits the delay.
    lock.lock();
    // Re-check at least every 20 ms: the predicate may watch things outside the service.
    if (impl_->changed.wait_until(
            lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(20))) ==
            std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= deadline) {
      lock.unlock();
      // One last look, so that a change during the final wait still counts and a timeout of zero
      // checks the predicate too.
      return predicate();
    }
  }
}

ScratchDir::ScratchDir() {
  // Tells apart the folders of one process, from whichever thread; the random number is there for
  // processes running side by side.
  static std::atomic<unsigned> counter{0};
  std::random_device random;
  path_ = std::filesystem::temp_directory_path() /
          ("tw-test-" + std::to_string(random()) + "-" + std::to_string(counter.fetch_add(1)));
  std::filesystem::create_directories(path_);
  // Only this user may change it, whatever the umask: a hand-off file is trusted in
  // no other folder.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all);
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  // The overload with an error code, because an exception leaving a destructor would end the test
  // program.
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path ScratchDir::write(std::string_view name, std::string_view text) const {
  const auto full = file(name);
  std::ofstream(full, std::ios::binary | std::ios::trunc) << text;
  // Writable by none but this user, whatever the umask, as a hand-off file must be.
  std::filesystem::permissions(full, std::filesystem::perms::group_write | std::filesystem::perms::others_write,
                               std::filesystem::perm_options::remove);
  return full;
}

std::string frame_text(std::string_view type, std::string_view vault, std::uint64_t cursor,
                       std::uint32_t protocol_version) {
  boost::json::object frame;
  frame["type"] = type;
  frame["protocolVersion"] = protocol_version;
  frame["generation"] = "g1";
  frame["cursor"] = cursor;
  // The two types named here carry the vault. For any other type `vault` is ignored and the frame
  // has just a null event beside the common members.
  if (type == "changes") {
    frame["vaultInstanceId"] = vault;
    frame["changes"] = boost::json::array{};
    frame["progress"] = boost::json::array{};
  } else if (type == "snapshot-required") {
    frame["vaultInstanceId"] = vault;
    frame["error"] = boost::json::object{{"code", "gone"}, {"message", "start again"}};
  } else {
    frame["event"] = nullptr;
  }
  return boost::json::serialize(frame);
}

}  // namespace tarnwick::testing

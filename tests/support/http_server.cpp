/*
 * Accepts connections on a background thread, reads one request from each, lets a handler choose a
 * scripted reply and plays that reply out before closing. The constructor opens the port, queues
 * the accept loop and starts the thread; the loop then spawns one coroutine per connection.
 * Coroutines record what they see in a shared list of connections, under one mutex, and signal a
 * condition variable after each change. Test threads read copies of that list or sleep until it
 * meets a count. The reply factories only fill in data, which the connection coroutine later
 * interprets.
 */
#include "support/http_server.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace tarnwick::testing {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// The four-iterator form of equal also compares lengths, so a prefix does not match. The casts
// matter because tolower is undefined for negative char values.
bool iequals(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// The result is a view into the argument, so callers copy it if it must outlive that text.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Codes not listed get a placeholder phrase, so any number can be scripted.
std::string_view reason(unsigned code) {
  switch (code) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Parses a request head (up to, not including, the blank line). False if malformed.
bool parse_head(std::string_view head, ReceivedRequest& out) {
  auto line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  // The first and last spaces delimit the target. In "POST /v1/query HTTP/1.1" they are at 4 and
  // 14, so the target is the 9 characters from 5. With a single space both searches meet and the
  // line is refused.
  const auto sp1 = line.find(' ');
  const auto sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return false;
  out.method = line.substr(0, sp1);
  out.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  out.version = line.substr(sp2 + 1);
  // Each round drops the line just handled and its CRLF. The last line has no CRLF, so it is still
  // parsed before the loop ends. A false return can leave `out` partly filled.
  while (line_end != std::string_view::npos) {
    head.remove_prefix(line_end + 2);
    line_end = head.find("\r\n");
    line = head.substr(0, line_end);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    out.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
  }
  return true;
}

}  // namespace

std::optional<std::string> ReceivedRequest::header(std::string_view name) const {
  // With duplicate headers the first one to arrive wins.
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

Reply Reply::status(unsigned code, std::string body, std::string_view content_type) {
  std::string bytes = "HTTP/1.1 " + std::to_string(code) + " " + std::string(reason(code)) + "\r\n";
  bytes += "content-length: " + std::to_string(body.size()) + "\r\n";
  if (!content_type.empty()) bytes += "content-type: " + std::string(content_type) + "\r\n";
  bytes += "connection: close\r\n\r\n";
  bytes += body;
  return raw(std::move(bytes));
}

Reply Reply::raw(std::string bytes) {
  Reply reply;
  reply.bytes = std::move(bytes);
  return reply;
}

Reply Reply::never() {
  Reply reply;
  reply.answer = false;
  return reply;
}

Reply Reply::cut(unsigned code, std::string body, std::size_t sent) {
  // The length is taken before the body is moved away. For a 10-byte body and `sent` 4, the last 6
  // bytes are dropped while content-length still says 10; a `sent` beyond the body keeps it whole.
  const std::size_t whole = body.size();
  Reply reply = status(code, std::move(body));
  reply.bytes.resize(reply.bytes.size() - whole + std::min(sent, whole));
  return reply;
}

Reply Reply::streamed(std::string head, std::string piece, std::size_t times) {
  // No length is added here, so `head` must itself announce how the body is framed.
  Reply reply = raw(std::move(head));
  reply.repeated = std::move(piece);
  reply.repeats = times;
  return reply;
}

// Callable only on a temporary, as in Reply::status(200, body).trickled(5, pause). It splits
// `bytes` only; `repeated` is still written in whole pieces.
Reply Reply::trickled(std::size_t size, std::chrono::milliseconds pause) && {
  chunk = size;
  gap = pause;
  return std::move(*this);
}

Reply Reply::delayed(std::chrono::milliseconds before) && {
  delay = before;
  return std::move(*this);
}

struct HttpServer::Impl {
  explicit Impl(Handler h) : handler(std::move(h)) {}

  // One thread runs this context, so the coroutines never run at the same moment. It is declared
  // before the acceptor because the acceptor must be destroyed first.
  asio::io_context io{1};
  tcp::acceptor acceptor{io};

  // Guards `handler` and `connections`, which test threads and the server thread share.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  Handler handler;
  std::vector<Connection> connections;

  // Takes an index rather than a reference because the vector may reallocate when another
  // connection is accepted. Notifying after the lock is released lets a woken waiter take the
  // mutex at once.
  template <class F>
  void update(std::size_t index, F&& f) {
    {
      std::lock_guard lock(mutex);
      f(connections[index]);
    }
    changed.notify_all();
  }

  asio::awaitable<void> accept_loop() {
    while (true) {
      auto [error, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (error) co_return;
      std::size_t index = 0;
      {
        // The entry is added before the coroutine starts, so its index is valid from the first
        // update. Entries are never removed, which keeps indexes stable.
        std::lock_guard lock(mutex);
        index = connections.size();
        connections.emplace_back();
      }
      changed.notify_all();
      asio::co_spawn(io, serve(std::move(socket), index), asio::detached);
    }
  }

  // Reads until the peer closes; whether it did so (rather than the server stopping).
  static asio::awaitable<bool> read_until_closed(tcp::socket& socket, std::array<char, 4096>& buffer,
                                                 std::string& raw_out) {
    while (true) {
      auto [error, n] = co_await socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
      raw_out.append(buffer.data(), n);
      if (error) co_return error != asio::error::operation_aborted;
    }
  }

  asio::awaitable<void> serve(tcp::socket socket, std::size_t index) {
    std::array<char, 4096> buffer{};
    std::string data;
    std::optional<ReceivedRequest> request;
    bool client_closed = false;

    // Bytes pile up in `data` and the head is parsed afresh after each read, since a request may
    // arrive in any number of pieces. Leaving the loop without a request means no handler call and
    // no reply.
    while (!request) {
      auto [error, n] = co_await socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
      if (n > 0) {
        data.append(buffer.data(), n);
        update(index, [&](Connection& c) { c.raw.append(buffer.data(), n); });
      }
      if (error) {
        client_closed = error != asio::error::operation_aborted;
        break;
      }
      const auto head_end = data.find("\r\n\r\n");
      if (head_end == std::string::npos) continue;
      ReceivedRequest parsed;
      if (!parse_head(std::string_view(data).substr(0, head_end), parsed)) break;
      // Stays 0 without a content-length header, so such a request is complete as soon as its head
      // is.
      std::size_t length = 0;
      if (auto text = parsed.header("content-length")) {
        std::from_chars(text->data(), text->data() + text->size(), length);
      }
      // The 4 is the blank-line separator. With the head ending at 100 and a length of 20, at
      // least 124 bytes are needed. Bytes beyond that stay in `raw` but not in the body.
      if (data.size() < head_end + 4 + length) continue;
      parsed.body = data.substr(head_end + 4, length);
      request = std::move(parsed);
    }

    if (request) {
      Handler current;
      {
        // The request is recorded and announced before the handler runs, so a waiting test may
        // wake before any reply is sent. The handler is copied and called outside the lock, so it
        // can use the server's accessors without deadlock, and replacing it does not disturb a
        // call in progress.
        std::lock_guard lock(mutex);
        connections[index].request = *request;
        current = handler;
      }
      changed.notify_all();
      const Reply reply = current ? current(*request) : Reply::status(404, "");

      // Checked first, so a reply that never answers ignores its bytes, delay and repeats.
      // Whatever the client sends meanwhile reaches `raw` only once reading has ended.
      if (!reply.answer) {
        std::string more;
        client_closed = co_await read_until_closed(socket, buffer, more);
        if (!more.empty()) update(index, [&](Connection& c) { c.raw += more; });
      } else {
        asio::steady_timer timer(socket.get_executor());
        // Nothing is read during the delay, so a client that leaves in the meantime is noticed
        // only if a later write fails.
        if (reply.delay.count() > 0) {
          timer.expires_after(reply.delay);
          co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        bool write_failed = false;
        // With `chunk` 4 and 10 bytes, the pieces start at 0, 4 and 8, and substr shortens the
        // last to 2. Empty `bytes` give a step of 0, but then the loop body never runs.
        const std::size_t step = reply.chunk == 0 ? reply.bytes.size() : reply.chunk;
        for (std::size_t at = 0; at < reply.bytes.size(); at += step) {
          if (at > 0 && reply.gap.count() > 0) {
            timer.expires_after(reply.gap);
            co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
          }
          const auto piece = std::string_view(reply.bytes).substr(at, step);
          auto [error, n] = co_await asio::async_write(socket, asio::buffer(piece.data(), piece.size()),
                                                       asio::as_tuple(asio::use_awaitable));
          // Counted before the error is examined, so a partly completed write is included in
          // `sent`.
          update(index, [n = n](Connection& c) { c.sent += n; });
          if (error) {
            client_closed = error != asio::error::operation_aborted;
            write_failed = true;
            break;
          }
        }
        // Skipped after a failed write, since the connection is already lost.
        for (std::size_t i = 0; i < reply.repeats && !write_failed; ++i) {
          auto [error, n] =
              co_await asio::async_write(socket, asio::buffer(reply.repeated), asio::as_tuple(asio::use_awaitable));
          update(index, [n = n](Connection& c) { c.sent += n; });
          if (error) {
            client_closed = error != asio::error::operation_aborted;
            break;
          }
        }
      }
    }

    // The peer may be gone already. The overloads taking an error code do not throw, so the final
    // update is still reached.
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
    // Both flags change under one lock, so whoever sees `closed` also sees the final
    // `closed_by_client`.
    update(index, [&](Connection& c) {
      c.closed_by_client = client_closed;
      c.closed = true;
    });
  }
};

HttpServer::HttpServer(Handler handler) : impl_(std::make_unique<Impl>(std::move(handler))) {
  // Port 0 lets the system choose, so the number can be read only after bind. Listening starts
  // before the constructor returns, so a client can connect immediately.
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen(asio::socket_base::max_listen_connections);
  port_ = impl_->acceptor.local_endpoint().port();
  // Queued before the thread starts; otherwise run() could find no work and return at once.
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  thread_ = std::thread([impl = impl_.get()] { impl->io.run(); });
}

HttpServer::~HttpServer() {
  // Stopping makes run() return without resuming suspended coroutines, though a handler already
  // running finishes first. The join must precede the destruction of `impl_`, which the thread
  // uses; sockets still held by coroutines close when the context is destroyed.
  impl_->io.stop();
  thread_.join();
}

void HttpServer::set_handler(Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->handler = std::move(handler);
}

std::size_t HttpServer::accepted() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections.size();
}

std::size_t HttpServer::closed_by_client() const {
  std::lock_guard lock(impl_->mutex);
  return static_cast<std::size_t>(std::count_if(impl_->connections.begin(), impl_->connections.end(),
                                                [](const Connection& c) { return c.closed_by_client; }));
}

std::size_t HttpServer::closed() const {
  std::lock_guard lock(impl_->mutex);
  return static_cast<std::size_t>(std::count_if(impl_->connections.begin(), impl_->connections.end(),
                                                [](const Connection& c) { return c.closed; }));
}

HttpServer::Connection HttpServer::connection(std::size_t index) const {
  std::lock_guard lock(impl_->mutex);
  // at() throws std::out_of_range for an index not yet accepted.
  return impl_->connections.at(index);
}

std::vector<HttpServer::Connection> HttpServer::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections;
}

bool HttpServer::wait_until(std::chrono::milliseconds timeout, const std::function<bool()>& ready) const {
  std::unique_lock lock(impl_->mutex);
  // `ready` is tested before sleeping and again at the timeout, always with the mutex held. It
  // must therefore read the list directly: the public accessors lock the same non-recursive mutex.
  return impl_->changed.wait_for(lock, timeout, ready);
}

bool HttpServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  return wait_until(timeout, [&] {
    return static_cast<std::size_t>(std::count_if(impl_->connections.begin(), impl_->connections.end(),
                                                  [](const Connection& c) { return c.request.has_value(); })) >= count;
  });
}

bool HttpServer::wait_for_client_closes(std::size_t count, std::chrono::milliseconds timeout) const {
  return wait_until(timeout, [&] {
    return static_cast<std::size_t>(std::count_if(impl_->connections.begin(), impl_->connections.end(),
                                                  [](const Connection& c) { return c.closed_by_client; })) >= count;
  });
}

bool HttpServer::wait_for_closed(std::size_t count, std::chrono::milliseconds timeout) const {
  return wait_until(timeout, [&] {
    return static_cast<std::size_t>(std::count_if(impl_->connections.begin(), impl_->connections.end(),
                                                  [](const Connection& c) { return c.closed; })) >= count;
  });
}

std::uint16_t HttpServer::closed_port() {
  asio::io_context io;
  // The system picks a free port, and the acceptor releases it when it is destroyed on return.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

}  // namespace tarnwick::testing

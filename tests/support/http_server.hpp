#pragma once
// A scripted HTTP/1.1 server for tests, on an ephemeral port of 127.0.0.1.
//
// It runs on its own thread. For every connection it reads one request (head and a
// body of "content-length" bytes), records the raw bytes and the parsed request,
// asks the handler what to do, does it, and closes the connection. It can also
// misbehave on purpose: answer slowly, answer partially, or never answer.
//
//   HttpServer server([](const ReceivedRequest& request) {
//     if (request.target == "/v1/handshake") return Reply::status(200, R"({"protocolVersion":1,...})");
//     return Reply::never();
//   });
//   auto transport = NativeTransport::http("token", server.port(), 3s);
//   ...
//   EXPECT_EQ(server.connection(0).raw, "POST /v1/handshake HTTP/1.1\r\n...");
//   EXPECT_TRUE(server.wait_for_client_closes(1, 1s));
//
// Handlers run on the server's thread, one request at a time.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tarnwick::testing {

// One request as the server read it. Header names keep the case they had on the wire.
struct ReceivedRequest {
  std::string method;
  std::string target;
  std::string version;  // "HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The value of the first header named `name` (compared without regard to case).
  std::optional<std::string> header(std::string_view name) const;
};

// What the server does with a request.
struct Reply {
  std::string bytes;                   // written as they are
  bool answer = true;                  // false: never write anything; hold the connection
  std::chrono::milliseconds delay{0};  // before the first byte
  std::size_t chunk = 0;               // 0: all at once; else pieces of this many bytes...
  std::chrono::milliseconds gap{0};    // ...with this pause between them
  std::string repeated;                // then this, `repeats` times over, at full speed
  std::size_t repeats = 0;

  // A complete response: status line, "content-length", "content-type" (when not
  // empty), "connection: close", then the body.
  static Reply status(unsigned code, std::string body, std::string_view content_type = "application/json");
  // Exactly these bytes, then the connection is closed.
  static Reply raw(std::string bytes);
  // Reads the request and never answers; the connection stays open until the client
  // closes it or the server stops.
  static Reply never();
  // The head of a response announcing `body` with its length, and only the first
  // `sent` bytes of it (0: the head alone); then the connection is closed.
  static Reply cut(unsigned code, std::string body, std::size_t sent);
  // `head`, then `piece` `times` over, as fast as the client takes them: a body of
  // any size that the server never holds whole. The writing stops when the client
  // goes; Connection::sent tells how far it got.
  static Reply streamed(std::string head, std::string piece, std::size_t times);

  // The same bytes, written `size` bytes at a time with `pause` between pieces.
  Reply trickled(std::size_t size, std::chrono::milliseconds pause) &&;
  Reply delayed(std::chrono::milliseconds before) &&;
};

class HttpServer {
 public:
  using Handler = std::function<Reply(const ReceivedRequest&)>;

  // What the server saw of one connection, in the order connections were accepted.
  struct Connection {
    std::string raw;                         // every byte received, in order
    std::optional<ReceivedRequest> request;  // once a whole request has arrived
    bool closed_by_client = false;           // the client closed (or reset) its end first
    bool closed = false;                     // the server is done with it and closed its end
    std::size_t sent = 0;                    // bytes of the reply written to the client
  };

  // Listens at once on 127.0.0.1 at an ephemeral port.
  explicit HttpServer(Handler handler);
  ~HttpServer();  // stops: closes every connection still open, joins the thread
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const noexcept { return port_; }
  void set_handler(Handler handler);

  std::size_t accepted() const;
  std::size_t closed_by_client() const;
  std::size_t closed() const;
  Connection connection(std::size_t index) const;  // a copy; the index must exist
  std::vector<Connection> connections() const;

  // Waits until at least `count` connections are in that state, or `timeout` passes.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;
  bool wait_for_client_closes(std::size_t count, std::chrono::milliseconds timeout) const;
  bool wait_for_closed(std::size_t count, std::chrono::milliseconds timeout) const;

  // A port of 127.0.0.1 on which nothing listens (it was bound and released).
  static std::uint16_t closed_port();

  struct Impl;

 private:
  bool wait_until(std::chrono::milliseconds timeout, const std::function<bool()>& ready) const;

  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace tarnwick::testing

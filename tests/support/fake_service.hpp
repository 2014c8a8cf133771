#pragma once
// A stand-in for the main application's local service, on 127.0.0.1, for tests.
//
// One listener serves both POST /v1/handshake, POST /v1/query and the WebSocket
// upgrade of GET /v1/events, as the real service does on the port named in the
// hand-off file. It answers from a small table (roots, badges by path, folders) or
// from a hook, remembers the sessions it opened (and can forget them, as after a
// restart), records every request, and lets a test push frames to, or close, the
// event streams of a vault. It runs on a thread of its own; every method may be
// called from the test's thread.
//
//   FakeService service;
//   service.set_roots({{"v1", "/vaults/a"}});
//   service.write_handoff(dir.file("handoff.json"));
//   ... run the worker ...
//   ASSERT_TRUE(service.wait_for([&] { return service.open_streams("v1") == 1; }));
//   service.push_frame("v1", R"({"type":"changes",...})");
//
// It can also misbehave on purpose: hand-made replies for the next calls to a path
// (any bytes, trickled, cut short, or none; Reply of support/http_server.hpp), any
// message on the open streams of a vault, and a late start (bound but not listening,
// so that connections are refused until start_listening()).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "protocol/execution.hpp"
#include "support/http_server.hpp"

namespace tarnwick::testing {

// What the service sends back for one call.
struct FakeReply {
  unsigned status = 200;
  std::string body;
  std::chrono::milliseconds delay{0};  // before answering; the client may give up meanwhile

  // 200 with {"requestId":"fake-reply","result":result}.
  static FakeReply with_result(const boost::json::value& result);
  // `status` with a valid error body {"error":{"code":code,"message":...}}.
  static FakeReply error(unsigned status, std::string_view code);
};

// One message the service sends on an open event stream, or the end of the stream.
struct StreamPush {
  enum class Kind { Text, Binary, Ping, Close, CloseKeepOpen, Drop };
  Kind kind = Kind::Text;
  std::string payload;    // the message, ping payload or close reason
  std::size_t times = 1;  // Text, Binary, Ping: sent this many times in a row

  static StreamPush text(std::string payload, std::size_t times = 1);
  static StreamPush binary(std::string payload);
  static StreamPush ping(std::string payload, std::size_t times = 1);
  static StreamPush close();  // a Close message
  // A Close message after which the service neither answers nor closes the TCP
  // connection: it stays open, and silent, until the client drops it.
  static StreamPush close_keep_open();
  static StreamPush drop();  // the TCP connection ends, without a Close
};

class FakeService {
 public:
  // One HTTP request as it arrived (a WebSocket upgrade is recorded as a Stream).
  struct Call {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // in arrival order, names as sent
    std::string body;
    boost::json::value json;  // the body parsed; null when it is not JSON
    std::chrono::steady_clock::time_point at;
  };

  // One event stream request.
  struct Stream {
    std::string target;
    std::string client_id;
    std::string session_id;
    std::string vault;                         // vaultInstanceId, decoded
    bool accepted = false;                     // the WebSocket handshake completed
    bool open = false;                         // still connected
    std::chrono::steady_clock::time_point at;  // when its request arrived
  };

  using QueryHook = std::function<std::optional<FakeReply>(const boost::json::value& query)>;

  enum class Listen {
    Now,
    Later,  // the port is bound but refuses connections until start_listening()
  };

  explicit FakeService(Listen listen = Listen::Now);
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  std::uint16_t port() const;
  const std::string& token() const;

  // {"baseUrl":"http://127.0.0.1:<port>","protocolVersion":<version>,"token":<token>}
  std::string handoff_text(std::uint32_t protocol_version = 1) const;
  void write_handoff(const std::filesystem::path& path, std::uint32_t protocol_version = 1) const;

  // --- What it answers ---
  void set_roots(std::vector<protocol::FileManagerRoot> roots);
  // The badge text reported for `path` ("conflict", "unsaved", or any other text to
  // test rejection); nullopt reports null. Paths not set are reported with null.
  void set_badge(const std::string& path, std::optional<std::string> badge);
  void set_folder(const std::string& path, bool vault);
  // The protocolVersion of handshake replies (1 unless told).
  void set_handshake_version(std::uint32_t version);
  // Also takes `token` as the bearer token from now on (the application handing out a
  // new one while the old still works).
  void accept_token(std::string token);
  // Delay before every query reply.
  void set_query_delay(std::chrono::milliseconds delay);
  // Consulted first for every query of a known session; nullopt falls back to the table.
  void set_query_hook(QueryHook hook);
  // The next `count` queries get `status` with an error body.
  void fail_next_queries(std::size_t count, unsigned status = 503);
  // As after a restart: every session opened so far is refused from now on (401).
  void forget_sessions();
  // The next `count` requests to `path` ("/v1/handshake", "/v1/query", or "/v1/events"
  // for the opening handshake of a stream) are recorded and then get `reply` as it is,
  // instead of an answer: no session is opened, no stream accepted.
  void fault_next(std::string_view path, std::size_t count, Reply reply);
  // Every stream of these vault instances is refused (503) from now on, as a service
  // that cannot follow them; empty takes them all back.
  void refuse_streams(std::set<std::string> vaults);
  // Starts accepting connections (see Listen::Later); does nothing when it already does.
  void start_listening();

  // --- What it saw ---
  std::vector<Call> calls() const;
  std::vector<Call> calls_to(std::string_view target) const;
  // The "query" member of every query envelope, optionally only those of one "type".
  std::vector<boost::json::value> queries(std::string_view type = {}) const;
  std::size_t handshakes() const;
  std::size_t connections() const;       // TCP connections accepted so far
  std::size_t open_connections() const;  // still connected (HTTP and WebSocket)
  std::vector<Stream> streams() const;
  std::size_t streams_opened(std::string_view vault = {}) const;  // accepted ones
  std::size_t open_streams(std::string_view vault = {}) const;

  // --- Event streams ---
  // Sends `message` on every open stream of `vault`, behind what is still queued there;
  // returns on how many.
  std::size_t push(std::string_view vault, StreamPush message);
  // push of a text message.
  std::size_t push_frame(std::string_view vault, std::string text);
  // Closes every open stream of `vault` with a Close message.
  void close_streams(std::string_view vault);

  // Waits until `predicate` holds, re-checking after every change the service sees;
  // false when `timeout` passed first. The predicate may call this object.
  bool wait_for(const std::function<bool()>& predicate,
                std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A fresh directory below the test temporary directory, removed with its contents.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path file(std::string_view name) const { return path_ / name; }
  // Writes `text` to `name` below the directory and returns the full path.
  std::filesystem::path write(std::string_view name, std::string_view text) const;

 private:
  std::filesystem::path path_;
};

// The text of an event frame of `type` ("event", "changes", "snapshot-required")
// that decodes under the given protocol version.
std::string frame_text(std::string_view type, std::string_view vault, std::uint64_t cursor = 1,
                       std::uint32_t protocol_version = 1);

}  // namespace tarnwick::testing

#pragma once
// A scripted WebSocket server on 127.0.0.1, for tests and local stand-ins of the
// service's event streams.
//
// It listens on an ephemeral port and serves on a thread of its own. Every opening
// handshake is recorded as received (request target, header fields in order), then
// a script chosen for that connection is played: answer the handshake or not, then
// send messages, pings, a Close, or drop the TCP connection. A stream stays open
// after its script and takes text pushed from the test thread. Pongs and data
// messages that clients send are recorded; so is every connection the client ended.
//
//   WsServer server([](const WsHandshake& handshake) {
//     WsScript script;
//     script.steps = {WsStep::ping("abc"), WsStep::text(R"({"type":"event"})")};
//     return script;
//   });
//   ... a client connects to server.port() ...
//   ASSERT_TRUE(server.wait_until([&] { return server.pongs().size() == 1; }));
//   server.push_text_to_vault("v1", frame);   // to every open stream of vault v1

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::testing {

// One opening handshake, as the server received it.
struct WsHandshake {
  std::string target;                                        // the request line's target, raw
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent

  // The first value of the header `name` (compared without regard to case).
  std::optional<std::string> header(std::string_view name) const;
  // The percent-decoded value of the query parameter `name` of the target.
  std::optional<std::string> query(std::string_view name) const;
};

// One thing the server does on an upgraded connection.
struct WsStep {
  enum class Kind { Text, Binary, Ping, Raw, Close, Drop, Pause, Drain };
  Kind kind = Kind::Text;
  std::string payload;                 // the message, ping payload, raw bytes or close reason
  std::size_t times = 1;               // Text, Ping, Raw: sent this many times in a row
  std::chrono::milliseconds pause{0};  // Pause

  static WsStep text(std::string payload, std::size_t times = 1);
  static WsStep binary(std::string payload);
  static WsStep ping(std::string payload, std::size_t times = 1);  // pongs that come back land in pongs()
  // Bytes written to the TCP connection as they are: hand-made or broken frames.
  static WsStep raw(std::string bytes, std::size_t times = 1);
  static WsStep close(std::string reason = {});  // a Close frame; the client's answer ends the connection
  static WsStep drop();                          // the TCP connection ends, without a Close
  static WsStep wait(std::chrono::milliseconds pause);
  // Says nothing more and reads the client's bytes without answering them, until
  // the client ends the connection (counted in client_closes). For a script that
  // does not read the client itself (read_client false).
  static WsStep drain();
};

// What to do with one connection, chosen from its handshake.
struct WsScript {
  enum class Reply {
    Upgrade,  // answer the handshake, then play `steps`
    Never,    // keep the connection open and never answer
    Refuse,   // answer with a plain HTTP reply of `refuse_status`, then close
  };
  Reply reply = Reply::Upgrade;
  unsigned refuse_status = 403;
  std::vector<WsStep> steps;
  // false: never read from an upgraded connection, so that what the client writes
  // piles up in the socket buffers until its writes stall.
  bool read_client = true;
};

class WsServer {
 public:
  // Runs on the server's thread for each handshake received (so it must not call
  // back into the server). Without one, every connection is upgraded and stays
  // open, silent, until pushed to.
  using Scripter = std::function<WsScript(const WsHandshake&)>;

  explicit WsServer(Scripter scripter = {});
  ~WsServer();  // closes every connection and joins the thread
  WsServer(const WsServer&) = delete;
  WsServer& operator=(const WsServer&) = delete;

  std::uint16_t port() const noexcept;

  // All of these may be called from any thread but the server's own.
  std::size_t accepted() const;                 // TCP connections accepted
  std::vector<WsHandshake> handshakes() const;  // in order of arrival
  std::size_t open_streams() const;             // upgraded connections still open
  std::size_t client_closes() const;            // connections ended by the client's side
  std::vector<std::string> pongs() const;       // pong payloads received, in order
  std::vector<std::string> received() const;    // data messages received, in order

  // Queues `step` on every open stream whose handshake `which` accepts (every open
  // stream without it), behind whatever its script has still to send. Returns how
  // many streams it was queued on.
  std::size_t push(WsStep step, std::function<bool(const WsHandshake&)> which = {});
  // push of a text message.
  std::size_t push_text(std::string text, std::function<bool(const WsHandshake&)> which = {});
  // push_text to the streams whose "vaultInstanceId" parameter is `vault_instance_id`.
  std::size_t push_text_to_vault(std::string_view vault_instance_id, std::string text);

  // Waits until `condition` holds, checking it at the start and after every change
  // the server records, for at most `timeout`. Returns whether it held.
  bool wait_until(const std::function<bool()>& condition,
                  std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace tarnwick::testing

// The built tw-dev-service, run as a process and spoken to over 127.0.0.1 by the
// extension's own remote client: the hand-off file, the three queries, an event
// stream, sessions, faults, violations seen on the wire, and a clean stop.

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include "domain/identity.hpp"
#include "protocol/base.hpp"
#include "protocol/codec.hpp"
#include "protocol/execution.hpp"
#include "protocol/json_reader.hpp"
#include "remote/streams.hpp"
#include "remote/transport.hpp"
#include "support/child_exit.hpp"
#include "support/run.hpp"
#include "support/spawn.hpp"

namespace tarnwick::devservice {
namespace process_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
using asio::ip::tcp;
using namespace std::chrono_literals;
using testing::run_to_end;

// Generous: the machine may be busy; the service itself starts and stops in milliseconds.
constexpr auto kProcessLimit = 15s;

// TW_DEV_SERVICE wins when it is set. Otherwise the path is worked out from the running test
// binary, two levels up: /b/tests/process_test gives /b/tools/tw-dev-service, so the build tree
// must keep tests and tools side by side.
std::filesystem::path service_binary() {
  if (const char* path = std::getenv("TW_DEV_SERVICE")) return path;
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "tools" / "tw-dev-service";
}

// A file that cannot be opened gives an empty string, not an error, so callers see a missing file
// as text that fails their next check.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Bad JSON records a non-fatal failure and yields a null value, so the test runs on. A caller that
// then asks for as_object() gets an exception, which gtest reports as a failure too.
json::value parse(std::string_view text) {
  auto value = protocol::read_json(text, protocol::Duplicates::KeepLast);
  EXPECT_TRUE(value) << text;
  return value ? *value : json::value();
}

// One run of the service: a child that ends with the test, stdout on a pipe, stderr to
// a file.
class ServiceProcess {
 public:
  ServiceProcess() = default;
  // A copy would hold the same pid and descriptor, and both destructors would kill and close them.
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;
  ~ServiceProcess() {
    // The test for a positive pid matters: kill() with -1 would signal all processes this user may
    // signal. The wait after the kill keeps a zombie from staying behind.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (stdout_ >= 0) ::close(stdout_);
  }

  // Starts the service and waits for its listening line. Returns the line.
  std::string start(const std::vector<std::string>& args, const std::filesystem::path& stderr_file) {
    int pipe_fds[2];
    // Close-on-exec keeps both ends out of unrelated children. A stray copy of the write end would
    // keep the pipe open after the service has gone, and reading to its end would hang.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
    // The child gets the write end. The parent drops its own copy right after, for the same
    // reason: rest_of_stdout() sees the end of the stream when no writer is left.
    pid_ = testing::spawn_child(service_binary().string(), args, -1, pipe_fds[1], stderr_file);
    ::close(pipe_fds[1]);
    // Stored before the pid is checked, so the destructor closes the read end even when the spawn
    // failed.
    stdout_ = pipe_fds[0];
    if (pid_ < 0) return {};
    std::string line = read_stdout_until_newline();
    // A line that is not a JSON object, such as the empty one from a service that exited at once,
    // leaves port_ at 0. The raw line is still returned for the test to judge.
    if (auto value = protocol::read_json(line, protocol::Duplicates::KeepLast); value && value->is_object()) {
      if (const json::value* port = value->as_object().if_contains("port"))
        port_ = static_cast<std::uint16_t>(port->to_number<int>());
    }
    return line;
  }

  // Zero until start() has read a listening line with a port in it.
  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }

  // Sends `signal` and waits for the exit; returns the exit status, or -1 when the
  // process had to be killed.
  int stop(int signal = SIGTERM) {
    ::kill(pid_, signal);
    const auto status = testing::wait_for_exit(pid_, kProcessLimit);
    // pid_ stays set on this path, so the destructor still kills and reaps the child.
    if (!status) return -1;
    // The child has been reaped and its number may be given to another process. Forgetting it
    // keeps the destructor from signalling a stranger.
    pid_ = -1;
    // WEXITSTATUS has a meaning only after a normal exit. Death by a signal is reported as -1, so
    // a result of 0 means the service ended by itself with success.
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  }

  // Everything the process wrote to stdout after the listening line (read after it ended).
  std::string rest_of_stdout() {
    std::string rest;
    char buffer[256];
    // The loop ends when read() returns 0 at the end of the pipe, or -1 on an error. While the
    // service lives the read blocks, so stop() has to come first.
    for (ssize_t n; (n = ::read(stdout_, buffer, sizeof buffer)) > 0;) rest.append(buffer, static_cast<std::size_t>(n));
    return rest;
  }

 private:
  // Reads one byte at a time so that nothing after the newline is taken from the pipe. Later
  // output stays there for rest_of_stdout(), which the tests use to show that there was none.
  std::string read_stdout_until_newline() {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + kProcessLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd ready{stdout_, POLLIN, 0};
      // Waits in slices of 100 ms, so the deadline is looked at again even if the service prints
      // nothing.
      if (::poll(&ready, 1, 100) <= 0) continue;
      char c = 0;
      // The pipe ended before a newline, so the service has closed its output. What came so far is
      // returned, possibly nothing.
      if (::read(stdout_, &c, 1) != 1) break;
      if (c == '\n') return line;
      line.push_back(c);
    }
    return line;
  }

  // -1 means there is no child to end: before start(), after a failed spawn, or once stop() has
  // reaped it.
  pid_t pid_ = -1;
  int stdout_ = -1;
  std::uint16_t port_ = 0;
};

struct HttpResult {
  unsigned status = 0;
  std::string body;
};

// A plain client for the control endpoints (what curl would send).
HttpResult call(std::uint16_t port, http::verb method, std::string_view target, std::string_view token,
                std::string body = {}) {
  // The calls below are synchronous, so this context is never run; the socket just needs one to be
  // built on. The connection is closed when the function returns.
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
  http::request<http::string_body> request{method, std::string(target), 11};
  // Names set through http::field are written in their usual capitals, such as Host and
  // Content-Type. ChecksTheRawBytesOnTheWire depends on that to get a refusal from /v1/handshake.
  request.set(http::field::host, "127.0.0.1");
  request.set(http::field::authorization, "Bearer " + std::string(token));
  request.set(http::field::content_type, "application/json");
  request.body() = std::move(body);
  // Sets Content-Length from the body. A POST without a body then declares 0, so the service knows
  // that nothing more follows.
  request.prepare_payload();
  http::write(socket, request);
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  boost::system::error_code ec;
  http::read(socket, buffer, response, ec);
  return {response.result_int(), response.body()};
}

// Sends raw bytes, in pieces with a pause between them, and reads the whole reply.
std::string call_raw(std::uint16_t port, const std::vector<std::string>& pieces) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
  for (const std::string& piece : pieces) {
    asio::write(socket, asio::buffer(piece));
    // Without the pause the kernel could join the pieces into one segment, and the service would
    // not have to deal with a partial request.
    std::this_thread::sleep_for(30ms);
  }
  std::string reply;
  char buffer[1024];
  boost::system::error_code ec;
  // Reads until the service closes the connection, and has no time limit. Requests sent this way
  // must therefore be ones after which the service closes, for example with "connection: close".
  for (std::size_t n; (n = socket.read_some(asio::buffer(buffer), ec)) > 0 || !ec;) reply.append(buffer, n);
  return reply;
}

// A client of raw bytes that reads with a time limit, to see exactly what the
// service sends and whether it then keeps the connection open.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
  }

  // The length is passed along with the pointer, so zero bytes inside a frame such as kClientClose
  // are sent too.
  void send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes.data(), bytes.size())); }

  // Reads until `received` holds `marker` and `extra` bytes after it; false when the
  // connection ends or `limit` passes first.
  bool read_past(std::string_view marker, std::size_t extra, std::chrono::milliseconds limit = kProcessLimit) {
    // One deadline covers all the reads, so a slow trickle of bytes cannot stretch the limit.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      // Searches from the start each time, so a marker split over two reads is still found. With a
      // four-byte marker at offset 150 and extra 4, it takes 158 bytes to succeed.
      const std::size_t at = received.find(marker);
      if (at != std::string::npos && received.size() >= at + marker.size() + extra) return true;
      if (!read_once(deadline)) return false;
    }
  }

  // True when, for all of `window`, nothing arrives and the connection stays open.
  bool silent_for(std::chrono::milliseconds window) {
    const std::size_t before = received.size();
    // The result is not needed: new bytes show in the size and a closed connection in `ended`,
    // while a quiet time-out changes neither.
    read_once(std::chrono::steady_clock::now() + window);
    return received.size() == before && !ended;
  }

  // Everything received since the connection was made. It is never trimmed, so read_past() finds
  // an old marker again and `extra` is what makes it wait for newer bytes.
  std::string received;
  // Set when the peer closes or the connection fails. A time-out leaves it false, which tells an
  // idle connection from a finished one.
  bool ended = false;

 private:
  // Waits for bytes until `deadline`; false when none came or the connection ended.
  bool read_once(std::chrono::steady_clock::time_point deadline) {
    // Rounded down to whole milliseconds, so less than 1 ms left counts as none.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ready{socket_.native_handle(), POLLIN, 0};
    // The remaining time is tested before poll() is called, since a negative timeout would make
    // poll() wait for ever.
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[1024];
    const ssize_t n = ::recv(socket_.native_handle(), buffer, sizeof buffer, 0);
    if (n <= 0) {
      ended = true;
      return false;
    }
    received.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  // Declared before the socket, which is built on it and must be destroyed first.
  asio::io_context io_;
  tcp::socket socket_;
};

// The WebSocket Close a server sends with code 1000, and the client's masked answer.
const std::string kServerClose{"\x88\x02\x03\xE8", 4};
// 0x88 is a final frame with the Close opcode. 0x82 is the mask bit plus a length of 2, then come
// four mask bytes and 0x03E8, which is 1000. The explicit length of 8 is needed because the string
// would otherwise end at the first zero byte.
const std::string kClientClose{"\x88\x82\x00\x00\x00\x00\x03\xE8", 8};  // a zero mask leaves the code as it is

// Gives each test its own folder, client identifier and service process. SetUp() prepares files
// but starts nothing, because the command line differs by test. The usual order is start(), which
// fills token_ and transport_, then handshake() for a session identifier, then query() or open()
// with that identifier.
class DevServiceProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running at all.
    ASSERT_TRUE(std::filesystem::exists(service_binary())) << service_binary() << " is not built";
    std::string pattern = (std::filesystem::temp_directory_path() / "tw-dev-service-XXXXXX").string();
    // mkdtemp() writes the chosen name over the X characters, so it needs the string's own
    // writable buffer.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    notes_ = (dir_ / "Notes").string();
    std::filesystem::create_directory(notes_);
    // Gives a.md a conflict badge and says nothing of b.md. The path is pasted into the JSON
    // unescaped, so the temporary folder's name must hold no quote or backslash. The unnamed
    // stream closes, and so flushes, at the end of this statement.
    std::ofstream(dir_ / "state.json") << R"({")" << notes_ << R"(/a.md":"conflict"})";
  }
  // Runs before process_ is destroyed, so after a failed test the service may still be alive while
  // its folder goes.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string start(std::vector<std::string> extra = {}) {
    // Port 0 lets the kernel pick a free port, so tests can run side by side. The real number
    // comes back in the listening line.
    std::vector<std::string> args{
        "--port",          "0", "--vault", "notes=" + notes_, "--state", (dir_ / "state.json").string(), "--handoff",
        handoff().string()};
    args.insert(args.end(), extra.begin(), extra.end());
    const std::string line = process_.start(args, dir_ / "stderr.txt");
    // Read after the listening line has come, so the tests rely on the file being complete by
    // then. If it cannot be read, token_ stays empty.
    auto handoff_value = protocol::read_json(read_text(handoff()), protocol::Duplicates::Reject);
    if (handoff_value && handoff_value->is_object()) {
      if (const json::value* token = handoff_value->as_object().if_contains("token"); token && token->is_string()) {
        token_ = std::string(token->as_string());
      }
    }
    // The transport can be built no earlier, since the port and token are known only now.
    transport_ = remote::NativeTransport::http(token_, process_.port(), 3s);
    transport_.query_timeout = 3s;
    return line;
  }

  std::filesystem::path handoff() const { return dir_ / "handoff.json"; }

  // Takes the transport as a parameter so that a test can pass one with a wrong token. query()
  // uses transport_ alone.
  remote::Result<protocol::HandshakeResponse> handshake(const remote::NativeTransport& transport) {
    return run_to_end(
        io_, transport.handshake(protocol::HandshakeRequest{1, client_id_, protocol::ClientRole::Desktop, "finder"},
                                 caller_));
  }

  remote::Result<protocol::QueryResponse> query(const std::string& session_id, json::value query_value) {
    protocol::QueryEnvelope envelope;
    // A new request identifier for each query, while client_id_ stays the one the handshake named.
    envelope.request_id = domain::uuid();
    envelope.client_id = client_id_;
    envelope.session_id = session_id;
    envelope.consumer_id = "finder";
    envelope.query = std::move(query_value);
    return run_to_end(io_, transport_.query(envelope, caller_));
  }

  // Opens the event stream of `vault` for `session_id` through `transport`.
  std::optional<remote::Result<remote::EventStream>> open(const remote::NativeTransport& transport,
                                                          const std::string& session_id, const std::string& vault) {
    // Empty until open_into() puts the outcome in, so an empty return means that the coroutine
    // gave none.
    std::optional<remote::Result<remote::EventStream>> stream;
    run_to_end(io_,
               open_into(stream, transport, remote::EventSubscription{client_id_, session_id, vault, std::nullopt, 0}));
    return stream;
  }
  // `out` and `transport` are references held across a suspension. open() keeps them valid by
  // running the coroutine to its end before it returns. The subscription is taken by value because
  // the caller passes a temporary.
  asio::awaitable<void> open_into(std::optional<remote::Result<remote::EventStream>>& out,
                                  const remote::NativeTransport& transport, remote::EventSubscription subscription) {
    out.emplace(co_await remote::open_events(transport, subscription, caller_));
  }

  json::object stats() {
    const HttpResult reply = call(process_.port(), http::verb::get, "/dev/stats", token_);
    EXPECT_EQ(reply.status, 200U) << reply.body;
    const json::value value = parse(reply.body);
    // An unusable reply gives an empty object, on which at() throws. A missing counter therefore
    // fails the test and is not taken for 0.
    return value.is_object() ? value.as_object() : json::object();
  }

  // Waits (bounded) until /dev/stats reports `count` open streams.
  bool wait_for_open_streams(std::int64_t count) {
    const auto deadline = std::chrono::steady_clock::now() + kProcessLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      // Each round is a /dev/stats request of its own, which would add lines to the output of a
      // service started with --log.
      if (stats().at("openStreams").to_number<std::int64_t>() == count) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  std::filesystem::path dir_;
  std::string notes_;
  ServiceProcess process_;
  std::string token_;
  // One value for the whole test: the handshake, the queries and the event subscription all send
  // it.
  std::string client_id_ = "finder-" + domain::uuid();
  asio::io_context io_;
  remote::CancelToken caller_;
  // Not usable until start() has replaced it.
  remote::NativeTransport transport_;
};

TEST_F(DevServiceProcess, ServesTheExtensionsClientWithoutAViolation) {
  const std::string line = start();
  // The port compared here was parsed from this same line, so the comparison fixes the layout and
  // the next check the number.
  EXPECT_EQ(line, R"({"event":"listening","port":)" + std::to_string(process_.port()) + "}");
  ASSERT_NE(process_.port(), 0);

  // The hand-off file: the owner's alone, and naming this port and a random token.
  struct stat info {};
  ASSERT_EQ(::stat(handoff().c_str(), &info), 0);
  // The mask drops the file type bits, leaving the permissions: 0600 is read and write for the
  // owner.
  EXPECT_EQ(info.st_mode & 0777, 0600U);
  // Compared as text, so the order of the keys and the absence of a final newline count as well.
  EXPECT_EQ(read_text(handoff()), R"({"baseUrl":"http://127.0.0.1:)" + std::to_string(process_.port()) +
                                      R"(","protocolVersion":1,"token":")" + token_ + R"("})");
  EXPECT_EQ(token_.size(), 64U);

  auto session = handshake(transport_);
  ASSERT_TRUE(session) << session.error().describe();

  auto roots_reply = query(session->session_id, parse(R"({"type":"fileManager.roots"})"));
  ASSERT_TRUE(roots_reply && roots_reply->result) << (roots_reply ? "no result" : roots_reply.error().describe());
  auto roots = protocol::decode_roots_result(std::move(*roots_reply->result));
  ASSERT_TRUE(roots) << roots.error();
  ASSERT_EQ(roots->vaults.size(), 1U);
  // The vault was given as "notes". The service adds a number that goes up when the vault moves:
  // notes-1 here, notes-2 at the end of the test.
  EXPECT_EQ(roots->vaults[0], (protocol::FileManagerRoot{"notes-1", notes_}));

  json::object badges_query;
  badges_query.emplace("type", "fileManager.badges");
  json::array paths;
  paths.emplace_back(notes_ + "/a.md");
  paths.emplace_back(notes_ + "/b.md");
  badges_query.emplace("paths", std::move(paths));
  auto badges_reply = query(session->session_id, badges_query);
  ASSERT_TRUE(badges_reply && badges_reply->result);
  auto badges = protocol::decode_badges_result(std::move(*badges_reply->result));
  ASSERT_TRUE(badges) << badges.error();
  ASSERT_EQ(badges->entries.size(), 2U);
  EXPECT_EQ(badges->entries[0].badge, protocol::FileManagerBadge::Conflict);
  // A path without a badge still has its entry, in the order asked, so the answer can be matched
  // to the question by position.
  EXPECT_EQ(badges->entries[1].badge, std::nullopt);

  json::object folder_query;
  folder_query.emplace("type", "fileManager.folder");
  // The trailing slash is deliberate: the vault's root written as a folder still has to count as
  // inside the vault.
  folder_query.emplace("path", notes_ + "/");
  auto folder_reply = query(session->session_id, folder_query);
  ASSERT_TRUE(folder_reply && folder_reply->result);
  auto folder = protocol::decode_folder_result(std::move(*folder_reply->result));
  ASSERT_TRUE(folder);
  EXPECT_TRUE(folder->vault);

  // An event stream for the vault hears of a badge change in it.
  auto stream = *open(transport_, session->session_id, "notes-1");
  ASSERT_TRUE(stream) << stream.error().describe();
  // Needed before the badge is set: the change goes to streams the service already knows, and
  // "delivered" is expected to be 1.
  ASSERT_TRUE(wait_for_open_streams(1));
  const HttpResult set = call(process_.port(), http::verb::post, "/dev/badge", token_,
                              R"({"path":")" + notes_ + R"(/b.md","badge":"unsaved"})");
  ASSERT_EQ(set.status, 200U) << set.body;
  EXPECT_EQ(parse(set.body).as_object().at("delivered"), 1);
  auto frame = run_to_end(io_, stream->next_frame(caller_));
  // Two separate questions: whether the read succeeded, and whether it brought a frame or the end
  // of the stream.
  ASSERT_TRUE(frame && *frame) << (frame ? "end of stream" : frame.error().describe());
  const auto* changes = std::get_if<protocol::Changes>(&**frame);
  ASSERT_NE(changes, nullptr);
  EXPECT_EQ(changes->vault_instance_id, "notes-1");
  ASSERT_EQ(changes->changes.size(), 1U);
  EXPECT_EQ(changes->changes[0].target.id, notes_ + "/b.md");

  // Moving the vault ends its stream and renews its instance identifier.
  const std::string moved = (dir_ / "Moved").string();
  const HttpResult vaults = call(process_.port(), http::verb::post, "/dev/vaults", token_,
                                 R"({"vaults":[{"id":"notes","root":")" + moved + R"("}]})");
  ASSERT_EQ(vaults.status, 200U) << vaults.body;
  auto end = run_to_end(io_, stream->next_frame(caller_));
  ASSERT_TRUE(end) << end.error().describe();
  // The end of a stream is a success that holds no frame, not an error.
  EXPECT_FALSE(*end);
  auto moved_reply = query(session->session_id, parse(R"({"type":"fileManager.roots"})"));
  ASSERT_TRUE(moved_reply && moved_reply->result);
  auto moved_roots = protocol::decode_roots_result(std::move(*moved_reply->result));
  ASSERT_TRUE(moved_roots && moved_roots->vaults.size() == 1U);
  EXPECT_EQ(moved_roots->vaults[0], (protocol::FileManagerRoot{"notes-2", moved}));

  const json::object counters = stats();
  EXPECT_EQ(counters.at("violations"), 0) << protocol::json_stringify(counters.at("recentViolations"));
  EXPECT_EQ(counters.at("handshakes"), 1);
  // The roots, the badges, the folder, and the roots again after the move. Requests to /dev are
  // not counted.
  EXPECT_EQ(counters.at("queries"), 4);
  EXPECT_EQ(counters.at("sessions"), 1);
  EXPECT_EQ(counters.at("openStreams"), 0);

  EXPECT_EQ(process_.stop(), 0);
  // Asked after the stop, since reading to the end of the pipe waits for the service to exit.
  EXPECT_EQ(process_.rest_of_stdout(), "");  // the listening line was all
  // Without --remove-handoff-on-exit the file outlives the service.
  EXPECT_TRUE(std::filesystem::exists(handoff()));
}

TEST_F(DevServiceProcess, RefusesAWrongTokenAndAForgottenSession) {
  start({"--token", "right-token"});
  // The token was read back from the hand-off file, so this shows that the option reached it.
  ASSERT_EQ(token_, "right-token");

  auto wrong = remote::NativeTransport::http("wrong-token", process_.port(), 3s);
  auto refused = handshake(wrong);
  ASSERT_FALSE(refused);
  ASSERT_TRUE(refused.error().is<remote::RemoteError::Server>()) << refused.error().describe();
  EXPECT_EQ(refused.error().as<remote::RemoteError::Server>().status, 401);
  EXPECT_EQ(refused.error().as<remote::RemoteError::Server>().error.code, "unauthorized");
  auto stream = open(wrong, "any", "notes-1");
  // The outer optional says that the attempt finished, the inner result that it was refused.
  ASSERT_TRUE(stream.has_value());
  EXPECT_FALSE(*stream);

  auto session = handshake(transport_);
  ASSERT_TRUE(session) << session.error().describe();
  EXPECT_EQ(call(process_.port(), http::verb::post, "/dev/restart-session", token_).status, 200U);
  auto stale = query(session->session_id, parse(R"({"type":"fileManager.roots"})"));
  ASSERT_FALSE(stale);
  ASSERT_TRUE(stale.error().is<remote::RemoteError::Server>()) << stale.error().describe();
  // The token is still right, so the refusal names the session and is not the 401 from above. A
  // client can tell that a new handshake will help.
  EXPECT_EQ(stale.error().as<remote::RemoteError::Server>().error.code, "unknown-session");

  auto renewed = handshake(transport_);
  ASSERT_TRUE(renewed);
  EXPECT_TRUE(query(renewed->session_id, parse(R"({"type":"fileManager.roots"})")));
  // Refused calls are not violations: the client kept to the protocol in all of them.
  EXPECT_EQ(stats().at("violations"), 0);
  EXPECT_EQ(process_.stop(SIGINT), 0);
}

TEST_F(DevServiceProcess, FaultsReachTheClientAsItsOwnErrors) {
  // The fault is active from the first request, so it is the handshake that meets it.
  start({"--fault", "status-500"});
  transport_.query_timeout = 1s;  // well above delay=100, well below delay=2000
  auto failed = handshake(transport_);
  ASSERT_FALSE(failed);
  ASSERT_TRUE(failed.error().is<remote::RemoteError::Server>()) << failed.error().describe();
  EXPECT_EQ(failed.error().as<remote::RemoteError::Server>().status, 500);

  // The /dev endpoints keep answering while a fault is set, otherwise it could not be lifted.
  ASSERT_EQ(call(process_.port(), http::verb::post, "/dev/fault", token_, R"({"fault":null})").status, 200U);
  auto session = handshake(transport_);
  ASSERT_TRUE(session) << session.error().describe();

  // `expected` is a plain function pointer, which lambdas without captures convert to. It is null
  // where the query should succeed.
  struct Case {
    const char* fault;
    bool ok;
    bool (*expected)(const remote::RemoteError&);
  };
  const Case cases[] = {
      {"never-answer", false, [](const remote::RemoteError& e) { return e.is<remote::RemoteError::TimedOut>(); }},
      {"close-mid-body", false, [](const remote::RemoteError& e) { return e.is<remote::RemoteError::Transport>(); }},
      {"status-500", false, [](const remote::RemoteError& e) { return e.is<remote::RemoteError::Server>(); }},
      {"delay=100", true, nullptr},
      {"delay=2000", false, [](const remote::RemoteError& e) { return e.is<remote::RemoteError::TimedOut>(); }},
      {"none", true, nullptr},
  };
  // Each round replaces the fault of the one before and uses the same session, which the faults do
  // not end. With the 1 s limit, delay=100 is answered in time and delay=2000 is given up on.
  // Ending with "none" shows that normal service returns.
  for (const Case& c : cases) {
    ASSERT_EQ(
        call(process_.port(), http::verb::post, "/dev/fault", token_, R"({"fault":")" + std::string(c.fault) + "\"}")
            .status,
        200U);
    auto reply = query(session->session_id, parse(R"({"type":"fileManager.roots"})"));
    // Not fatal, so one failing fault does not hide the results of the rest.
    EXPECT_EQ(static_cast<bool>(reply), c.ok) << c.fault;
    if (!reply && c.expected != nullptr) {
      EXPECT_TRUE(c.expected(reply.error())) << c.fault << ": " << reply.error().describe();
    }
  }
  EXPECT_EQ(stats().at("violations"), 0);
  // A connection left waiting by never-answer does not hold up the stop.
  EXPECT_EQ(process_.stop(), 0);
}

TEST_F(DevServiceProcess, AHugeContentLengthIsDeclaredAndTheConnectionKept) {
  start();
  auto session = handshake(transport_);
  ASSERT_TRUE(session) << session.error().describe();
  ASSERT_EQ(call(process_.port(), http::verb::post, "/dev/fault", token_, R"({"fault":"huge-content-length"})").status,
            200U);

  // A well-formed query, byte for byte as the extension sends it.
  protocol::QueryEnvelope envelope;
  // The same fields as query() fills in. The envelope is built here because the test needs the
  // bytes of the reply, which the client does not show.
  envelope.request_id = domain::uuid();
  envelope.client_id = client_id_;
  envelope.session_id = session->session_id;
  envelope.consumer_id = "finder";
  envelope.query = parse(R"({"type":"fileManager.roots"})");
  const std::string body = protocol::json_stringify(protocol::to_json(envelope));
  RawClient client(process_.port());
  client.send("POST /v1/query HTTP/1.1\r\nhost: 127.0.0.1\r\nauthorization: Bearer " + token_ +
              "\r\nconnection: close\r\ncontent-length: " + std::to_string(body.size()) +
              "\r\ncontent-type: application/json\r\n\r\n" + body);

  // One byte beyond the blank line proves that the body was begun, not just the head sent.
  ASSERT_TRUE(client.read_past("\r\n\r\n", 1)) << client.received;
  EXPECT_TRUE(client.received.starts_with("HTTP/1.1 200 OK\r\n")) << client.received;
  // The number is 2 to the power 62: far more than will ever arrive, yet it fits a signed 64-bit
  // integer.
  EXPECT_NE(client.received.find("\r\ncontent-length: 4611686018427387904\r\n"), std::string::npos) << client.received;
  EXPECT_TRUE(client.silent_for(300ms)) << "the connection stays open with the body unsent";
  const json::object counters = stats();
  // The query alone counts: the handshake came before the fault was set, and the /dev calls are
  // exempt.
  EXPECT_EQ(counters.at("faultsApplied"), 1);
  EXPECT_EQ(counters.at("violations"), 0) << protocol::json_stringify(counters.at("recentViolations"));
  EXPECT_EQ(process_.stop(), 0) << "a connection left waiting does not hold up the stop";
}

// An event stream opened by hand, so that no client's closing handshake gets in the way.
TEST_F(DevServiceProcess, CloseWithoutTcpCloseSendsACloseAndKeepsTheConnectionSilent) {
  start();
  auto session = handshake(transport_);
  ASSERT_TRUE(session) << session.error().describe();
  const std::string upgrade = "GET /v1/events?clientId=" + client_id_ + "&sessionId=" + session->session_id +
                              "&vaultInstanceId=notes-1 HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " +
                              token_ +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

  // Open before the fault is set: the fault reaches it at once.
  RawClient before(process_.port());
  before.send(upgrade);
  ASSERT_TRUE(before.read_past("\r\n\r\n", 0)) << before.received;
  EXPECT_TRUE(before.received.starts_with("HTTP/1.1 101")) << before.received;
  ASSERT_TRUE(wait_for_open_streams(1));
  // The stream has been quiet so far, so this is the length of the 101 reply, and whatever is
  // received later starts at this offset.
  const std::size_t head = before.received.size();
  ASSERT_EQ(
      call(process_.port(), http::verb::post, "/dev/fault", token_, R"({"fault":"close-without-tcp-close"})").status,
      200U);
  // The blank line found is still the one that ends the 101 reply. The wait is for the four bytes
  // after it.
  ASSERT_TRUE(before.read_past("\r\n\r\n", kServerClose.size()));
  EXPECT_EQ(before.received.substr(head), kServerClose);

  // Opened while the fault is set: accepted, then the Close.
  RawClient during(process_.port());
  during.send(upgrade);
  ASSERT_TRUE(during.read_past("\r\n\r\n", kServerClose.size())) << during.received;
  EXPECT_TRUE(during.received.starts_with("HTTP/1.1 101")) << during.received;
  EXPECT_TRUE(during.received.ends_with(kServerClose));

  // The client's answer to the Close gets neither a frame nor the end of the connection.
  before.send(kClientClose);
  during.send(kClientClose);
  // A server would normally close the TCP connection once the Close is answered. Silence here
  // means neither more bytes nor that end.
  EXPECT_TRUE(before.silent_for(300ms));
  EXPECT_TRUE(during.silent_for(300ms));

  const json::object counters = stats();
  // Both TCP connections are still open, but a stream stops being counted once its Close is sent.
  EXPECT_EQ(counters.at("openStreams"), 0);
  // One for each of the two connections, whether it was opened before or after the fault was set.
  EXPECT_EQ(counters.at("faultsApplied"), 2);
  EXPECT_EQ(counters.at("violations"), 0) << protocol::json_stringify(counters.at("recentViolations"));
  // The calls are answered as ever.
  EXPECT_TRUE(query(session->session_id, parse(R"({"type":"fileManager.roots"})")));
  EXPECT_EQ(process_.stop(), 0);
  // The marker is not expected to come. The call serves to read until the connection ends, which
  // sets `ended` for the check below.
  EXPECT_FALSE(before.read_past("more", 0));
  EXPECT_TRUE(before.ended) << "the stop cuts a silent connection";
}

TEST_F(DevServiceProcess, ChecksTheRawBytesOnTheWire) {
  start({"--log"});
  const std::string body = R"({"protocolVersion":1,"clientId":"c","role":"desktop"})";
  // "connection: close" is what lets call_raw() finish, as it reads until the service hangs up.
  // The names are in lower case, which the capitalised request further down is not.
  const std::string head = "POST /v1/handshake HTTP/1.1\r\nhost: 127.0.0.1\r\nauthorization: Bearer " + token_ +
                           "\r\nconnection: close\r\ncontent-length: " + std::to_string(body.size()) +
                           "\r\ncontent-type: application/json\r\n\r\n";
  // The head and body arrive in pieces, the head split inside its blank line.
  const std::string good = call_raw(process_.port(), {head.substr(0, head.size() - 3), head.substr(head.size() - 3),
                                                      body.substr(0, 10), body.substr(10)});
  // The blank line is the head's last four bytes. Cutting three off the end leaves "\r" in the
  // first piece and "\n\r\n" in the second, so the service has to join its reads to find it.
  EXPECT_TRUE(good.starts_with("HTTP/1.1 200")) << good;

  // A client that writes its names as most HTTP libraries do.
  const HttpResult capitalised = call(process_.port(), http::verb::post, "/v1/handshake", token_, body);
  // The same body and token as the good request: what is refused is the spelling of the header
  // names.
  EXPECT_EQ(capitalised.status, 400U);
  EXPECT_NE(capitalised.body.find(R"("code":"header-fields")"), std::string::npos) << capitalised.body;
  const std::string garbage =
      call_raw(process_.port(), {"POST /v1/query HTTP/1.1\r\nhost: x\r\ncontent-length: zz\r\n\r\n"});
  EXPECT_TRUE(garbage.starts_with("HTTP/1.1 400")) << garbage;
  // The capitalised handshake and the garbage. stats() is called just once in this test, because
  // the count of log lines below includes that request.
  EXPECT_EQ(stats().at("violations"), 2);

  // The service has to be gone before its output is read, so that the log is complete.
  EXPECT_EQ(process_.stop(), 0);
  EXPECT_EQ(process_.rest_of_stdout(), "");
  // --log: one JSON line on stderr for each request.
  std::istringstream log(read_text(dir_ / "stderr.txt"));
  std::size_t lines = 0;
  for (std::string line; std::getline(log, line); ++lines) {
    const json::value entry = parse(line);
    ASSERT_TRUE(entry.is_object()) << line;
    EXPECT_EQ(entry.as_object().at("event"), "request") << line;
  }
  EXPECT_EQ(lines, 4U);  // the good handshake, the capitalised one, the garbage, /dev/stats
}

TEST_F(DevServiceProcess, StopsWithAnOpenStreamAndRemovesTheHandoffWhenAsked) {
  start({"--remove-handoff-on-exit"});
  auto session = handshake(transport_);
  ASSERT_TRUE(session) << session.error().describe();
  auto stream = *open(transport_, session->session_id, "notes-1");
  ASSERT_TRUE(stream) << stream.error().describe();
  ASSERT_TRUE(wait_for_open_streams(1));

  // The stream is still being read while the service stops, so its close is answered.
  using Next = remote::Result<std::optional<protocol::EventStreamFrame>>;
  std::optional<Next> last;
  // Nothing runs until the reader thread drives io_. The handler writes to `last` by reference, so
  // `last` and `stream` must outlive that thread's work, which the join below sees to.
  asio::co_spawn(io_, stream->next_frame(caller_),
                 [&](std::exception_ptr, Next result) { last.emplace(std::move(result)); });
  // This thread needs io_ to itself until the join, so handshake(), query() and open() must not be
  // called meanwhile. It runs beside stop() because the client has to answer the Close while the
  // service is shutting down.
  std::thread reader([this] { io_.run_for(kProcessLimit); });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(process_.stop(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, kProcessLimit);
  // After the join `last` can be read without a lock.
  reader.join();
  ASSERT_TRUE(last.has_value());
  ASSERT_TRUE(*last) << last->error().describe();
  EXPECT_FALSE(**last);  // the end of the stream, not an error
  EXPECT_FALSE(std::filesystem::exists(handoff()));
}

// A test that dies without ending its service (a crash, or ctest's time limit) leaves
// none running: the kernel ends the service with it.
TEST_F(DevServiceProcess, EndsWithATestThatDiesWithoutEndingIt) {
  // The service, orphaned, comes to this process, which can then see how it ended.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  // Undoes the setting on every way out of the test, including a failed ASSERT, which returns
  // early.
  struct Reaper {
    ~Reaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
  } reaper;
  // Carries the service's pid from the forked child, whose memory this process cannot see.
  int pid_pipe[2];
  ASSERT_EQ(::pipe2(pid_pipe, O_CLOEXEC), 0);
  const pid_t test = ::fork();
  ASSERT_GE(test, 0);
  // The child is a copy of the whole test program and must not return into gtest. SIGKILL sees to
  // that, and also skips the ServiceProcess destructor, which would end the service itself and
  // prove nothing.
  if (test == 0) {
    // The dying test: starts the service, says which it is, and is killed at once.
    ServiceProcess service;
    service.start({"--port", "0", "--vault", "notes=" + notes_, "--handoff", handoff().string()}, dir_ / "stderr.txt");
    const pid_t started = service.pid();
    (void)!::write(pid_pipe[1], &started, sizeof started);
    ::raise(SIGKILL);
  }
  ::close(pid_pipe[1]);
  pid_t service = -1;
  // If the child dies before it writes, the pipe has no writer left and this returns 0 instead of
  // blocking. The pid then stays at -1.
  const auto read = ::read(pid_pipe[0], &service, sizeof service);
  ::close(pid_pipe[0]);
  // Reaps the dying test first, so its death, the event under test, is certain before the service
  // is waited for.
  ASSERT_TRUE(testing::wait_for_exit(test, kProcessLimit).has_value());
  ASSERT_EQ(read, static_cast<ssize_t>(sizeof service));
  ASSERT_GT(service, 0) << "the service did not start";
  // Waiting for a process that this one did not start works because the orphan was handed to it as
  // the subreaper.
  const auto ended = testing::wait_for_exit(service, kProcessLimit);
  // Cleans up before the assertion below fails, so that a failing test does not leave the service
  // running.
  if (!ended) {
    ::kill(service, SIGKILL);
    ::waitpid(service, nullptr, 0);
  }
  ASSERT_TRUE(ended.has_value()) << "the service outlived the test that started it";
  // The service must have been killed. An exit of its own, even a prompt one, would not show the
  // kernel ending it.
  EXPECT_TRUE(WIFSIGNALED(*ended) && WTERMSIG(*ended) == SIGKILL);
}

TEST_F(DevServiceProcess, RefusesABadCommandLine) {
  // Calls the process directly, because start() of the fixture would add its own vault and
  // hand-off options.
  const std::string line = process_.start({"--vault", "a=/x", "--vault", "a=/y"}, dir_ / "stderr.txt");
  // The pipe ends without a newline, so start() returns at once with an empty line and does not
  // wait out the limit.
  EXPECT_EQ(line, "");
  // Signal 0 sends nothing, so the status collected is the one the service chose itself: 2 for a
  // bad command line.
  EXPECT_EQ(process_.stop(0), 2);
  EXPECT_NE(read_text(dir_ / "stderr.txt").find("given twice"), std::string::npos);
}

}  // namespace process_test
}  // namespace tarnwick::devservice

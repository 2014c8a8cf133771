/*
 * Runs the two tools as child processes and talks to each within time limits: one over HTTP on the
 * loopback address, the other through JSON lines on its input and output. The service's first
 * output line supplies the port that later control requests connect to, so nothing can be asked of
 * it before that line is read. The simulator's lines are consumed in order and stored as they are
 * read, and both waiting and the failure transcript depend on that store. A step that times out
 * yields an empty result, which the calling test has to check.
 */
#include "harness.hpp"

#include <stdlib.h>

#include <csignal>
#include <fstream>
#include <thread>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "protocol/codec.hpp"
#include "protocol/json_reader.hpp"

namespace tarnwick::e2e {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
using namespace std::chrono_literals;

std::string finder_sim_binary() { return TW_FINDER_SIM; }
std::string dev_service_binary() { return TW_DEV_SERVICE; }

namespace {

std::optional<json::object> parse_object(std::string_view text) {
  auto value = protocol::read_json(text, protocol::Duplicates::Reject);
  if (!value || !value->is_object()) return std::nullopt;
  return value->as_object();
}

std::vector<std::string> service_args(const std::filesystem::path& handoff, const std::vector<std::string>& args,
                                      const std::string& token) {
  // Port 0 lets the system pick a free port; the constructor learns the real one from the
  // service's output.
  std::vector<std::string> all{"--port", "0", "--token", token, "--handoff", handoff.string()};
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

}  // namespace

// The arguments are built from token_, not from the parameter, which has been moved from by then.
// This relies on token_ being declared before process_ in the class, since members are initialised
// in declaration order.
DevService::DevService(const std::filesystem::path& handoff, const std::vector<std::string>& args,
                       const std::filesystem::path& stderr_file, std::string token)
    : token_(std::move(token)), process_(dev_service_binary(), service_args(handoff, args, token_), stderr_file) {
  const auto line = process_.read_line(kStepLimit);
  if (!line) return;
  if (auto object = parse_object(*line)) {
    // A missing port, or one given as text such as "8080", leaves port_ at 0, so listening() stays
    // false.
    if (const auto* port = object->if_contains("port"); port != nullptr && port->is_int64()) {
      port_ = static_cast<std::uint16_t>(port->get_int64());
    }
  }
}

// Opens a new connection for each request. Connect, write and read are chained asynchronous steps
// because the stream's expiry does not apply to blocking calls; it is set once, so all three share
// one kStepLimit.
HttpAnswer DevService::control(std::string_view method, std::string_view target, const json::value& body) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.expires_after(kStepLimit);

  http::request<http::string_body> request{http::string_to_verb(method), std::string(target), 11};
  request.set(http::field::host, "127.0.0.1");
  request.set(http::field::authorization, "Bearer " + token_);
  if (!body.is_null()) {
    request.set(http::field::content_type, "application/json");
    request.body() = protocol::json_stringify(body);
  }
  // Derives the content length from the body, so it has to follow the assignment above.
  request.prepare_payload();

  http::response<http::string_body> response;
  beast::flat_buffer buffer;
  bool answered = false;
  const asio::ip::tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port_);
  stream.async_connect(endpoint, [&](beast::error_code ec) {
    if (ec) return;
    http::async_write(stream, request, [&](beast::error_code ec, std::size_t) {
      if (ec) return;
      http::async_read(stream, buffer, response, [&](beast::error_code ec, std::size_t) { answered = !ec; });
    });
  });
  // Blocks until the chain has finished or failed, which keeps the locals captured by reference
  // alive for the handlers.
  io.run();
  if (!answered) return {};
  auto value = protocol::read_json(response.body(), protocol::Duplicates::Reject);
  // A body that does not parse as JSON is returned as a JSON string, so a test can still see it.
  return {response.result_int(), value ? *value : json::value(response.body())};
}

// Any failure gives an empty object, in which stat() reads every path as 0.
json::object DevService::stats() {
  const HttpAnswer answer = control("GET", "/dev/stats");
  return answer.status == 200 && answer.body.is_object() ? answer.body.as_object() : json::object();
}

// The predicate is tried before the deadline is checked, so at least one reading is made. A
// request begun just before the deadline can still use its own kStepLimit.
std::optional<json::object> DevService::wait_for_stats(const std::function<bool(const json::object&)>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kStepLimit;
  for (;;) {
    json::object now = stats();
    if (done(now)) return now;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
}

std::optional<int> DevService::stop() {
  process_.signal(SIGTERM);
  return process_.wait(kStepLimit);
}

// For "a.b" and {"a":{"b":3}}, the first pass looks up "a" and steps into it, leaving "b"; the
// second finds no dot and returns 3. The path "a" alone gives 0, because its value is an object.
std::int64_t stat(const json::object& stats, std::string_view path) {
  const json::object* object = &stats;
  for (;;) {
    const auto dot = path.find('.');
    const json::value* value = object->if_contains(path.substr(0, dot));
    if (value == nullptr) return 0;
    if (dot == std::string_view::npos) return value->is_int64() ? value->get_int64() : 0;
    if (!value->is_object()) return 0;
    object = &value->get_object();
    path.remove_prefix(dot + 1);
  }
}

FinderSim::FinderSim(const std::vector<std::string>& args, const std::filesystem::path& stderr_file)
    : process_(finder_sim_binary(), args, stderr_file) {}

void FinderSim::send(const json::object& command) { send_text(protocol::json_stringify(command)); }

void FinderSim::send_text(std::string_view text) { process_.write_line(text); }

// Looks only at lines not yet read: one consumed by an earlier wait is in lines() but cannot match
// here. The timeout covers the whole wait, so each read gets just the time left.
std::optional<json::object> FinderSim::wait_for(const std::function<bool(const json::object&)>& match,
                                                std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    const auto line = process_.read_line(left);
    if (!line) return std::nullopt;
    // A line that is not a JSON object is kept as a string, so the transcript shows it
    // and no predicate matches it.
    json::object object = parse_object(*line).value_or(json::object{{"unreadable", *line}});
    // Stored before matching, so the transcript includes lines that did not match.
    lines_.push_back(object);
    if (match(lines_.back())) return lines_.back();
  }
}

std::string FinderSim::transcript() const {
  std::string text = "finder-sim printed:\n";
  for (const auto& line : lines_) text += "  " + protocol::json_stringify(line) + "\n";
  return text;
}

std::optional<int> FinderSim::finish() {
  process_.close_stdin();
  // The lines it prints on the way out (the objects' deallocs) are kept too; the
  // wait ends when its output does.
  (void)wait_for([](const json::object&) { return false; }, kStepLimit * 2);
  // Comes after the output is drained, as a child blocked on writing to a full pipe would not
  // exit.
  return process_.wait(kStepLimit);
}

std::filesystem::path make_temp_dir(std::string_view prefix) {
  // mkdtemp replaces the six X characters in place, so the pattern must be a writable string.
  std::string pattern = "/tmp/" + std::string(prefix) + "XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

void write_file(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  // The temporary stream is closed at the end of this statement, so the text is written out before
  // the function returns.
  std::ofstream(path, std::ios::binary) << text;
}

// Members not named in the fields are ignored: asking for path "/v/a.md" alone matches whatever
// the identifier is. A named member that is absent or not a string fails the match.
bool is_call(const json::object& line, std::string_view name,
             std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  const auto* call = line.if_contains("call");
  if (call == nullptr || !call->is_string() || call->get_string() != name) return false;
  for (const auto& [key, expected] : fields) {
    const auto* value = line.if_contains(key);
    if (value == nullptr || !value->is_string() || value->get_string() != expected) return false;
  }
  return true;
}

}  // namespace tarnwick::e2e

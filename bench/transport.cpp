// A query round trip through NativeTransport::query, against the bare exchange it is
// built on: a Beast POST of the same bytes on a fresh connection to the same
// in-process server, with no deadline, no tokens and no JSON. Both run interleaved
// in one loop, so that they see the same machine; the figures that matter are the
// ratios (query / bare) of the medians and of the 99th percentiles.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "bench/figures.hpp"
#include "bench/run.hpp"
#include "protocol/codec.hpp"
#include "remote/transport.hpp"
#include "support/http_server.hpp"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tarnwick::remote::CancelToken;
using tarnwick::remote::NativeTransport;
using tarnwick::testing::HttpServer;
using tarnwick::testing::ReceivedRequest;
using tarnwick::testing::Reply;

// The requestId repeats the one set in envelope(), and all three timed exchanges get these same
// bytes back.
constexpr const char* kReply =
    R"({"requestId":"r1","result":{"roots":[{"vaultInstanceId":"v1","rootPath":"/Users/a/Notes"}]}})";

tarnwick::protocol::QueryEnvelope envelope() {
  tarnwick::protocol::QueryEnvelope e;
  e.request_id = "r1";
  e.client_id = "c1";
  e.session_id = "s1";
  e.consumer_id = "finder";
  e.query = boost::json::object{{"type", "fileManager.roots"}};
  return e;
}

// The medians of the last run, for the figure printed at the end.
std::optional<std::pair<double, double>> g_p50;

// True only when a whole response was read and its status is 200. as_tuple hands errors back as
// values, so a failed step ends in false instead of an exception. The socket is local, so each
// call opens its own connection and closes it on every return path. The request is held by
// reference and must outlive the coroutine; timed() ensures this by running it to its end before
// returning.
asio::awaitable<bool> bare_exchange(std::uint16_t port, const tarnwick::remote::HttpRequest& request) {
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  auto [connect_error] = co_await socket.async_connect({asio::ip::make_address_v4("127.0.0.1"), port},
                                                       asio::as_tuple(asio::use_awaitable));
  if (connect_error) co_return false;
  auto [write_error, written] = co_await http::async_write(socket, request, asio::as_tuple(asio::use_awaitable));
  if (write_error) co_return false;
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> response;
  auto [read_error, read] = co_await http::async_read(socket, buffer, response, asio::as_tuple(asio::use_awaitable));
  co_return !read_error && response.result_int() == 200;
}

// Runs one coroutine to its end on `io` and returns how long that took.
template <class T>
Clock::duration timed(asio::io_context& io, asio::awaitable<T> task, bool& ok) {
  // An awaitable starts no work until it is spawned, so although the caller creates the task
  // before this line, the whole exchange falls inside the measured span.
  const auto start = Clock::now();
  // If the coroutine threw, value is merely default-constructed, so e has to be tested as well.
  // Capturing ok by reference works because the handler runs inside io.run() below.
  asio::co_spawn(io, std::move(task), [&ok](std::exception_ptr e, auto value) {
    if constexpr (std::is_same_v<decltype(value), bool>) {
      ok = !e && value;
    } else {
      ok = !e && value.has_value();
    }
  });
  // Once run() has returned for lack of work, the context stays stopped and another run() would
  // return at once, leaving ok false. Restarting lets one context serve every call.
  io.restart();
  io.run();
  return Clock::now() - start;
}

// Sorts the caller's samples in place and takes the element at the truncated index, without
// interpolating. With 5000 samples, 0.50 gives 2499.5 and so index 2499, and 0.99 gives 4949.
// There must be at least one sample, as size() - 1 wraps around on an empty vector.
double percentile_us(std::vector<Clock::duration>& samples, double p) {
  std::sort(samples.begin(), samples.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1));
  return std::chrono::duration<double, std::micro>(samples[index]).count();
}

void BM_QueryAgainstBareExchange(benchmark::State& state) {
  HttpServer server([](const ReceivedRequest&) { return Reply::status(200, kReply); });
  auto transport = NativeTransport::http("bench-token", server.port(), 3s);
  transport.query_timeout = 3s;
  const CancelToken caller;
  const auto query = envelope();
  // Built once outside the loop, so the bare and send timings contain no JSON or request building.
  const auto request = transport.build_request(
      http::verb::post, "/v1/query", tarnwick::protocol::json_stringify(tarnwick::protocol::to_json(query)), true);
  asio::io_context io(1);

  std::vector<Clock::duration> through_query;
  std::vector<Clock::duration> bare;
  std::vector<Clock::duration> sent;
  bool ok = true;
  for (auto _ : state) {
    // These start false, so an exchange whose handler never runs counts as failed.
    bool query_ok = false;
    bool bare_ok = false;
    bool send_ok = false;
    through_query.push_back(timed(io, transport.query(query, caller), query_ok));
    bare.push_back(timed(io, bare_exchange(server.port(), *request), bare_ok));
    sent.push_back(timed(io, transport.send(*request), send_ok));
    ok = ok && query_ok && bare_ok && send_ok;
  }
  // One failed exchange discards the whole run: no counters are set and g_p50 is left as it was.
  if (!ok) {
    state.SkipWithError("an exchange failed");
    return;
  }
  const double query_p50 = percentile_us(through_query, 0.50);
  const double query_p99 = percentile_us(through_query, 0.99);
  const double bare_p50 = percentile_us(bare, 0.50);
  const double bare_p99 = percentile_us(bare, 0.99);
  state.counters["query_p50_us"] = query_p50;
  state.counters["query_p99_us"] = query_p99;
  state.counters["bare_p50_us"] = bare_p50;
  state.counters["bare_p99_us"] = bare_p99;
  state.counters["send_p50_us"] = percentile_us(sent, 0.50);
  state.counters["ratio_p50"] = query_p50 / bare_p50;
  state.counters["ratio_p99"] = query_p99 / bare_p99;
  g_p50 = {query_p50, bare_p50};
}
// With 5000 iterations, 50 samples lie above the one taken as the 99th percentile.
BENCHMARK(BM_QueryAgainstBareExchange)->Iterations(5000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  return tarnwick::bench::run_then_report(argc, argv, [] {
    // Empty when the benchmark was filtered out or failed, and then there is nothing to print.
    if (!g_p50) return;
    const auto [query, bare] = *g_p50;
    tarnwick::bench::report_figure("query round trip p50", tarnwick::bench::with_unit(query, "µs"),
                                   tarnwick::bench::with_unit(bare, "µs"), query / bare, 1.1);
  });
}

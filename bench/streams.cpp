// Frames per second through EventStream::next_frame, against a bare Beast read loop
// of the same messages on the same kind of connection, without any decoding.
//
// A local scripted server sends "changes" frames of 10 changes each, framed ahead of
// time and written a hundred to a write, so that the server is never the bottleneck.
// Each iteration reads a batch of frames; the figures are wall-clock, since the work
// spans the reader and the socket (CPU time is printed too). After the usual table
// the program prints the frame rates and their ratio (next_frame / bare read; below
// 1 is slower), and the figure line of the wall time per frame against the bare read
// (bench/figures.hpp). On a busy machine run it with --benchmark_repetitions=9: the
// ratios use the best run of each.
// A third figure, the decoding alone, splits what next_frame adds to the bare read.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/json/monotonic_resource.hpp>

#include "bench/figures.hpp"
#include "bench/ratio_reporter.hpp"
#include "protocol/frames.hpp"
#include "protocol/json_reader.hpp"
#include "remote/streams.hpp"
#include "support/run.hpp"
#include "support/ws_server.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;
using tarnwick::remote::CancelToken;
using tarnwick::remote::EventStream;
using tarnwick::remote::EventSubscription;
using tarnwick::remote::NativeTransport;
using tarnwick::remote::Result;
using tarnwick::testing::WsHandshake;
using tarnwick::testing::WsScript;
using tarnwick::testing::WsServer;
using tarnwick::testing::WsStep;

constexpr std::int64_t kBatch = 1000;   // frames per iteration
constexpr std::size_t kPerWrite = 100;  // frames per server write

std::string changes_frame() {
  std::string changes;
  for (int i = 0; i < 10; ++i) {
    if (i > 0) changes += ',';
    const std::string n = std::to_string(i);
    changes += R"({"target":{"kind":"note","id":"0190f5a8-7c1e-7d2a-9b3f-00000000000)" + n +
               R"("},"kind":"modified","before":"Projects/Plan )" + n + R"(.md","after":"Projects/Plan )" + n +
               R"(.md","facets":["content","links"],"sources":["watcher"],"factGeneration":)" +
               std::to_string(1000 + i) + R"(,"revision":"r-)" + n + R"("})";
  }
  return R"({"type":"changes","protocolVersion":1,"vaultInstanceId":"0190f5a8-0000-7000-8000-000000000001",)"
         R"("generation":"g-0190f5a8","cursor":42,"changes":[)" +
         changes + R"(],"progress":[]})";
}

// One unmasked, unfragmented text frame, as a server sends it.
std::string server_text_frame(const std::string& payload) {
  std::string frame = "\x81";
  const std::uint64_t size = payload.size();
  if (size < 126) {
    frame += static_cast<char>(size);
  } else if (size < 65536) {
    frame += static_cast<char>(126);
    frame += static_cast<char>(size >> 8);
    frame += static_cast<char>(size & 0xff);
  } else {
    frame += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((size >> shift) & 0xff);
  }
  return frame + payload;
}

// A server that sends at least `frames` frames to each client, then stays open.
WsServer::Scripter flood(std::int64_t frames) {
  std::string block;
  for (std::size_t i = 0; i < kPerWrite; ++i) block += server_text_frame(changes_frame());
  const auto writes = static_cast<std::size_t>(frames) / kPerWrite + 1;
  return [block = std::move(block), writes](const WsHandshake&) {
    WsScript script;
    script.steps = {WsStep::raw(block, writes)};
    return script;
  };
}

asio::awaitable<std::optional<Result<EventStream>>> open(NativeTransport transport) {
  const EventSubscription subscription{.client_id = "client",
                                       .session_id = "session",
                                       .vault_instance_id = "vault",
                                       .resume_generation = std::nullopt,
                                       .resume_cursor = 0};
  co_return co_await tarnwick::remote::open_events(transport, subscription, CancelToken());
}

asio::awaitable<std::int64_t> read_frames(EventStream& stream, const CancelToken& caller, std::int64_t count) {
  std::int64_t cursors = 0;
  for (std::int64_t i = 0; i < count; ++i) {
    auto frame = co_await stream.next_frame(caller);
    if (!frame || !*frame) throw std::runtime_error("the stream ended early");
    cursors += static_cast<std::int64_t>(tarnwick::protocol::cursor(**frame));
  }
  co_return cursors;
}

void BM_next_frame(benchmark::State& state) {
  WsServer server(flood(state.max_iterations * kBatch));
  asio::io_context io(1);
  NativeTransport transport;
  transport.token = "token";
  transport.port = server.port();
  transport.request_timeout = 3s;
  auto opened = *tarnwick::testing::run_to_end(io, open(transport));
  if (!opened) {
    state.SkipWithError(("open_events failed: " + opened.error().describe()).c_str());
    return;
  }
  EventStream& stream = *opened;
  const CancelToken caller;
  for (auto _ : state) {
    benchmark::DoNotOptimize(tarnwick::testing::run_to_end(io, read_frames(stream, caller, kBatch)));
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

asio::awaitable<std::size_t> read_raw(websocket::stream<asio::ip::tcp::socket>& ws, beast::flat_buffer& buffer,
                                      std::int64_t count) {
  std::size_t bytes = 0;
  for (std::int64_t i = 0; i < count; ++i) {
    auto [ec, size] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (ec) throw std::runtime_error("read failed: " + ec.message());
    bytes += size;
    buffer.consume(size);
  }
  co_return bytes;
}

asio::awaitable<void> connect_raw(websocket::stream<asio::ip::tcp::socket>& ws, std::uint16_t port) {
  co_await ws.next_layer().async_connect({asio::ip::address_v4::loopback(), port}, asio::use_awaitable);
  co_await ws.async_handshake("localhost", "/v1/events?clientId=client&sessionId=session&vaultInstanceId=vault",
                              asio::use_awaitable);
}

void BM_bare_read(benchmark::State& state) {
  WsServer server(flood(state.max_iterations * kBatch));
  asio::io_context io(1);
  websocket::stream<asio::ip::tcp::socket> ws(io);
  tarnwick::testing::run_to_end(io, connect_raw(ws, server.port()));
  beast::flat_buffer buffer;
  for (auto _ : state) {
    benchmark::DoNotOptimize(tarnwick::testing::run_to_end(io, read_raw(ws, buffer, kBatch)));
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

// The decoding alone, as next_frame does it, with no socket: what next_frame adds to a
// bare read beyond it is the stream's own overhead (the race against the tokens, the
// message copy).
void BM_decode_only(benchmark::State& state) {
  const std::string text = changes_frame();
  for (auto _ : state) {
    for (std::int64_t i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(tarnwick::protocol::read_changes_frame(text));
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

// The general reading of the same frames, through a JSON value, for comparison: what
// every other frame, and a changes frame with a member given twice, costs.
void BM_decode_through_value(benchmark::State& state) {
  const std::string text = changes_frame();
  for (auto _ : state) {
    for (std::int64_t i = 0; i < kBatch; ++i) {
      boost::json::monotonic_resource arena(tarnwick::protocol::kArenaBytesPerTextByte * text.size());
      auto value = tarnwick::protocol::read_json(text, tarnwick::protocol::Duplicates::KeepLast, &arena);
      auto frame = tarnwick::protocol::decode_frame(std::move(*value));
      benchmark::DoNotOptimize(frame);
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

using tarnwick::bench::minimum;

BENCHMARK(BM_next_frame)->UseRealTime()->Unit(benchmark::kMillisecond)->ComputeStatistics("min", minimum);
BENCHMARK(BM_bare_read)->UseRealTime()->Unit(benchmark::kMillisecond)->ComputeStatistics("min", minimum);
BENCHMARK(BM_decode_only)->UseRealTime()->Unit(benchmark::kMillisecond)->ComputeStatistics("min", minimum);
BENCHMARK(BM_decode_through_value)->UseRealTime()->Unit(benchmark::kMillisecond)->ComputeStatistics("min", minimum);

// Keeps the best wall and CPU time per iteration of each benchmark over its
// repetitions, the figures least disturbed by other work on the machine, and prints
// the rates at the end. CPU time is the whole process's, the server thread included.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "min") continue;
      keep_min(real_, run.run_name.function_name, run.GetAdjustedRealTime());
      keep_min(cpu_, run.run_name.function_name, run.GetAdjustedCPUTime());
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void PrintRates() const {
    print("wall", real_);
    print("CPU", cpu_);
  }

  // next_frame's goal is at least 0.6 of the bare read's frame rate: a wall time per
  // frame of at most 1 / 0.6 of the bare read's.
  void ReportFigure() const {
    const auto ours = real_.find("BM_next_frame");
    const auto reference = real_.find("BM_bare_read");
    if (ours == real_.end() || reference == real_.end()) return;
    // Milliseconds per batch of a thousand frames: microseconds per frame.
    tarnwick::bench::report_figure(
        "next_frame time per frame", tarnwick::bench::with_unit(ours->second, "µs per frame"),
        tarnwick::bench::with_unit(reference->second, "µs per frame"), ours->second / reference->second, 1 / 0.6);
  }

 private:
  using Times = std::map<std::string, double>;

  static void keep_min(Times& times, const std::string& name, double time) {
    const auto [it, inserted] = times.try_emplace(name, time);
    if (!inserted && time < it->second) it->second = time;
  }

  // Times are in milliseconds per batch of a thousand frames: microseconds per frame.
  static void print(const char* clock, const Times& times) {
    const auto ours = times.find("BM_next_frame");
    const auto reference = times.find("BM_bare_read");
    if (ours == times.end() || reference == times.end()) return;
    const double ours_rate = kBatch / ours->second * 1000;
    const double reference_rate = kBatch / reference->second * 1000;
    std::printf("\n%s time, best run: next_frame %.0f frames/s, bare read %.0f frames/s, ratio %.3f\n", clock,
                ours_rate, reference_rate, ours_rate / reference_rate);
    if (const auto decode = times.find("BM_decode_only"); decode != times.end()) {
      std::printf("  per frame: bare read %.1f us + decoding %.1f us + the stream's own %.1f us = %.1f us\n",
                  reference->second, decode->second, ours->second - reference->second - decode->second, ours->second);
    }
  }

  Times real_;
  Times cpu_;
};

}  // namespace

int main(int argc, char** argv) {
  tarnwick::bench::accept_seconds_suffix(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRates();
  reporter.ReportFigure();
  benchmark::Shutdown();
  return 0;
}

// What asking the kernel who holds the other end of a connection adds to a call: the
// same blocking query exchange on a fresh loopback connection, once with the check
// between the connect and the first byte (as every call of the extension makes it)
// and once without, interleaved in one loop so that both see the same machine. The
// figure is the ratio of their medians.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/ip/tcp.hpp>

#include "bench/bare_exchange.hpp"
#include "bench/figures.hpp"
#include "bench/run.hpp"
#include "remote/peer.hpp"
#include "support/http_server.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using tarnwick::testing::HttpServer;
using tarnwick::testing::ReceivedRequest;
using tarnwick::testing::Reply;

constexpr const char* kReply = R"({"requestId":"r1","result":{"roots":[]}})";
constexpr const char* kBody =
    R"({"requestId":"r1","clientId":"c1","sessionId":"s1","consumerId":"finder","query":{"type":"fileManager.roots"}})";

struct Medians {
  double checked_us;
  double bare_us;
  double check_alone_us;
};
std::optional<Medians> g_medians;

double median_us(std::vector<Clock::duration>& samples) {
  std::sort(samples.begin(), samples.end());
  return std::chrono::duration<double, std::micro>(samples[samples.size() / 2]).count();
}

void BM_CallWithPeerCheckAgainstWithout(benchmark::State& state) {
  HttpServer server([](const ReceivedRequest&) { return Reply::status(200, kReply); });
  const std::string token = "bench-token";
  std::vector<Clock::duration> checked;
  std::vector<Clock::duration> bare;
  std::vector<Clock::duration> check_alone;
  bool ours = true;
  for (auto _ : state) {
    auto start = Clock::now();
    benchmark::DoNotOptimize(tarnwick::bench::bare_exchange(
        server.port(), token, "/v1/query", kBody, [&](boost::asio::ip::tcp::socket& socket) {
          const auto before = Clock::now();
          ours = ours && !tarnwick::remote::foreign_peer(socket).has_value();
          check_alone.push_back(Clock::now() - before);
        }));
    checked.push_back(Clock::now() - start);
    start = Clock::now();
    benchmark::DoNotOptimize(tarnwick::bench::bare_exchange(server.port(), token, "/v1/query", kBody));
    bare.push_back(Clock::now() - start);
  }
  if (!ours) {
    state.SkipWithError("the check refused this process's own server");
    return;
  }
  const Medians medians{median_us(checked), median_us(bare), median_us(check_alone)};
  state.counters["checked_p50_us"] = medians.checked_us;
  state.counters["bare_p50_us"] = medians.bare_us;
  state.counters["check_p50_us"] = medians.check_alone_us;
  g_medians = medians;
}
BENCHMARK(BM_CallWithPeerCheckAgainstWithout)->Iterations(3000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  return tarnwick::bench::run_then_report(argc, argv, [] {
    if (!g_medians) return;
    const auto& m = *g_medians;
    using tarnwick::bench::with_unit;
    tarnwick::bench::report_figure("call with the peer check p50", with_unit(m.checked_us, "µs"),
                                   with_unit(m.bare_us, "µs"), m.checked_us / m.bare_us, 1.15);
    tarnwick::bench::report_information("peer check alone p50", with_unit(m.check_alone_us, "µs"),
                                        with_unit(m.bare_us, "µs"), m.check_alone_us / m.bare_us);
  });
}

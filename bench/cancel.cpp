// Hooks coming and going on one cancellation token, as event streams do on their
// transport's: the cost per hook with 50,000 on the token at once, against the same
// number of hooks in rounds of 500. Registering and leaving cost the same however
// many share the token, so the ratio stays a small factor, what a crowd that no longer
// fits the caches costs (about 8 at -O2 on the development machine); a scan per leave
// made it about 100. Its figure line holds that at most 20.

#include <algorithm>
#include <cstddef>
#include <numeric>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>

#include "bench/figures.hpp"
#include "bench/ratio_reporter.hpp"
#include "remote/cancel.hpp"

namespace {

using tarnwick::remote::CancelHook;
using tarnwick::remote::CancelToken;

constexpr std::size_t kHooks = 50'000;

// Hooks `crowd` hooks to one token and unhooks them in shuffled order, kHooks / crowd
// times over.
void churn(benchmark::State& state, std::size_t crowd) {
  boost::asio::io_context io(1);
  const CancelToken token;
  std::vector<CancelHook> hooks(crowd);
  std::vector<std::size_t> order(crowd);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::shuffle(order.begin(), order.end(), std::minstd_rand(22));
  for (auto _ : state) {
    for (std::size_t round = 0; round < kHooks / crowd; ++round) {
      for (auto& hook : hooks) hook.hook(token, io.get_executor(), [] {});
      for (const std::size_t i : order) hooks[i].unhook();
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kHooks));
}

void BM_FiftyThousandHooksOnOneToken(benchmark::State& state) { churn(state, kHooks); }
void BM_HooksInRoundsOf500(benchmark::State& state) { churn(state, 500); }

BENCHMARK(BM_FiftyThousandHooksOnOneToken)->Unit(benchmark::kMillisecond)->Repetitions(3);
BENCHMARK(BM_HooksInRoundsOf500)->Unit(benchmark::kMillisecond)->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
  constexpr const char* kCrowd = "BM_FiftyThousandHooksOnOneToken";
  constexpr const char* kRounds = "BM_HooksInRoundsOf500";
  return tarnwick::bench::run_with_ratios(argc, argv, {{kCrowd, kRounds}}, [&](const auto& reporter) {
    const double crowd = reporter.best_cpu_time(kCrowd);
    const double rounds = reporter.best_cpu_time(kRounds);
    if (crowd <= 0 || rounds <= 0) return;
    // Best times in milliseconds per 50,000 hooks: nanoseconds per hook.
    const double per_hook = 1e6 / static_cast<double>(kHooks);
    tarnwick::bench::report_figure("hook and unhook, 50,000 hooks on one token",
                                   tarnwick::bench::with_unit(crowd * per_hook, "ns per hook"),
                                   tarnwick::bench::with_unit(rounds * per_hook, "ns per hook"), crowd / rounds, 20);
  });
}

// Speed of the canonical JSON writer, each figure against a reference run alongside it:
//   json_stringify of a badges query envelope (200 paths)  vs boost::json::serialize
//   json_stringify of 10,000 random doubles                vs boost::json::serialize
//   ecma_number into a buffer over the same doubles        vs bare std::to_chars (shortest)
//   ecma_number into a buffer over short doubles (0.001 to 1e6)
//                                                          vs bare std::to_chars (shortest)
//   ecma_number as a std::string over the same doubles     vs bare std::to_chars (shortest)
// After the usual table the program prints each ratio (ours / reference; below 1 is
// faster), then one figure line per goal (bench/figures.hpp). The doubles body is shown
// for information: its time is mostly std::to_chars, and Debian has no maintained
// shortest-digits routine with a public interface that is faster.
// On a busy machine run it with --benchmark_repetitions=9 and
// --benchmark_enable_random_interleaving=true: the ratios use the best run of each.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "bench/figures.hpp"
#include "bench/ratio_reporter.hpp"
#include "protocol/codec.hpp"

namespace {

namespace json = boost::json;
using tarnwick::protocol::ecma_number;
using tarnwick::protocol::json_stringify;

std::uint64_t splitmix64(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// A badges query as the worker sends it: 200 absolute paths of about 60 bytes, every
// fifth with non-ASCII characters, one in twenty with a quotation mark to escape.
json::value make_envelope() {
  static const char* const kFolders[] = {"Projects",     "Daily",           "Archive/2023",
                                         "Reading list", "Caf\u00e9 notes", "\u65e5\u8a18"};
  static const char* const kNames[] = {"Meeting notes", "Plan for Q3",       "Ideas \u2014 draft",
                                       "Todo",          "Letter to \"Sam\"", "R\u00e9sum\u00e9"};
  std::uint64_t state = 7;
  json::array paths;
  for (int i = 0; i < 200; ++i) {
    std::string path = "/Users/alice/Documents/Vault/";
    path += kFolders[i % 5 == 0 ? 4 + splitmix64(state) % 2 : splitmix64(state) % 4];
    path += '/';
    path += kNames[i % 20 == 0 ? 4 : (i % 5 == 0 ? 5 : splitmix64(state) % 4)];
    path += ' ';
    path += std::to_string(i);
    path += ".md";
    paths.emplace_back(path);
  }
  json::object query;
  query["type"] = "fileManager.badges";
  query["paths"] = std::move(paths);
  json::object envelope;
  envelope["protocolVersion"] = 1;
  envelope["requestId"] = "0190f3a2-5c1e-7000-8000-3b9d0c41e7a5";
  envelope["clientId"] = "finder-0190f3a2-5c1d-7000-8000-96e0d4c1a2b3";
  envelope["sessionId"] = "5b7c1f0e-2a44-4c8e-9d7e-1f2a3b4c5d6e";
  envelope["consumerId"] = "finder";
  envelope["intent"] = "visible";
  envelope["query"] = std::move(query);
  return envelope;
}

// Finite doubles from random bit patterns: every exponent, many digits.
std::vector<double> make_doubles() {
  std::uint64_t state = 42;
  std::vector<double> doubles;
  while (doubles.size() < 10000) {
    const double x = std::bit_cast<double>(splitmix64(state));
    if (std::isfinite(x)) doubles.push_back(x);
  }
  return doubles;
}

// Doubles as a body would carry them: up to six significant digits, 0.001 to 1e6. Their
// text fits in a std::string without a heap allocation, which the random ones above
// mostly do not; the pair of figures separates layout cost from allocation cost.
std::vector<double> make_short_doubles() {
  std::uint64_t state = 43;
  std::vector<double> doubles;
  char text[32];
  while (doubles.size() < 10000) {
    const auto digits = static_cast<long long>(splitmix64(state) % 1000000);
    const int exponent = static_cast<int>(splitmix64(state) % 10) - 8;
    std::snprintf(text, sizeof text, "%llde%d", digits, exponent);
    doubles.push_back(std::strtod(text, nullptr));
  }
  return doubles;
}

json::value make_double_array() {
  json::array array;
  for (double x : make_doubles()) array.emplace_back(x);
  return array;
}

void BM_stringify_envelope(benchmark::State& state) {
  const json::value value = make_envelope();
  for (auto _ : state) benchmark::DoNotOptimize(json_stringify(value));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(json_stringify(value).size()));
}

void BM_serialize_envelope(benchmark::State& state) {
  const json::value value = make_envelope();
  for (auto _ : state) benchmark::DoNotOptimize(json::serialize(value));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(json::serialize(value).size()));
}

void BM_stringify_doubles(benchmark::State& state) {
  const json::value value = make_double_array();
  for (auto _ : state) benchmark::DoNotOptimize(json_stringify(value));
  state.SetItemsProcessed(state.iterations() * 10000);
}

void BM_serialize_doubles(benchmark::State& state) {
  const json::value value = make_double_array();
  for (auto _ : state) benchmark::DoNotOptimize(json::serialize(value));
  state.SetItemsProcessed(state.iterations() * 10000);
}

// The buffer form, measured as the reference below is: the text's end kept, the
// buffer's bytes taken as read.
void run_ecma_number(benchmark::State& state, const std::vector<double>& doubles) {
  char buf[tarnwick::protocol::kEcmaNumberCapacity];
  for (auto _ : state) {
    for (double x : doubles) {
      benchmark::DoNotOptimize(ecma_number(x, buf));
      benchmark::ClobberMemory();
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(doubles.size()));
}

// The std::string form: the buffer form and, for texts beyond the string's inline
// capacity, a heap allocation.
void run_ecma_number_string(benchmark::State& state, const std::vector<double>& doubles) {
  for (auto _ : state) {
    for (double x : doubles) benchmark::DoNotOptimize(ecma_number(x));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(doubles.size()));
}

void run_to_chars(benchmark::State& state, const std::vector<double>& doubles) {
  char buf[32];
  for (auto _ : state) {
    for (double x : doubles) {
      const auto result = std::to_chars(buf, buf + sizeof buf, x);
      benchmark::DoNotOptimize(result.ptr);
      benchmark::ClobberMemory();
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(doubles.size()));
}

void BM_ecma_number(benchmark::State& state) { run_ecma_number(state, make_doubles()); }
void BM_to_chars_shortest(benchmark::State& state) { run_to_chars(state, make_doubles()); }
void BM_ecma_number_short(benchmark::State& state) { run_ecma_number(state, make_short_doubles()); }
void BM_ecma_number_string(benchmark::State& state) { run_ecma_number_string(state, make_doubles()); }
void BM_to_chars_shortest_short(benchmark::State& state) { run_to_chars(state, make_short_doubles()); }

using tarnwick::bench::minimum;

BENCHMARK(BM_stringify_envelope)->ComputeStatistics("min", minimum);
BENCHMARK(BM_serialize_envelope)->ComputeStatistics("min", minimum);
BENCHMARK(BM_stringify_doubles)->ComputeStatistics("min", minimum);
BENCHMARK(BM_serialize_doubles)->ComputeStatistics("min", minimum);
BENCHMARK(BM_ecma_number)->ComputeStatistics("min", minimum);
BENCHMARK(BM_to_chars_shortest)->ComputeStatistics("min", minimum);
BENCHMARK(BM_ecma_number_short)->ComputeStatistics("min", minimum);
BENCHMARK(BM_to_chars_shortest_short)->ComputeStatistics("min", minimum);
BENCHMARK(BM_ecma_number_string)->ComputeStatistics("min", minimum);

using tarnwick::bench::RatioReporter;
using tarnwick::bench::report_figure;
using tarnwick::bench::with_unit;

// One figure line: the best CPU times of `ours` and `reference`, in nanoseconds per
// iteration, shown per `items` in `unit` (ns_per_unit nanoseconds each); without a
// goal, for information.
void figure(const RatioReporter& times, const char* name, const char* ours, const char* reference, double items,
            double ns_per_unit, const char* unit, std::optional<double> goal) {
  const double mine = times.best_cpu_time(ours);
  const double theirs = times.best_cpu_time(reference);
  if (mine <= 0 || theirs <= 0) return;
  const auto measured = with_unit(mine / items / ns_per_unit, unit);
  const auto reference_text = with_unit(theirs / items / ns_per_unit, unit);
  if (goal) {
    report_figure(name, measured, reference_text, mine / theirs, *goal);
  } else {
    tarnwick::bench::report_information(name, measured, reference_text, mine / theirs);
  }
}

}  // namespace

int main(int argc, char** argv) {
  return tarnwick::bench::run_with_ratios(argc, argv,
                                          {{"BM_stringify_envelope", "BM_serialize_envelope"},
                                           {"BM_stringify_doubles", "BM_serialize_doubles"},
                                           {"BM_ecma_number", "BM_to_chars_shortest"},
                                           {"BM_ecma_number_short", "BM_to_chars_shortest_short"},
                                           {"BM_ecma_number_string", "BM_to_chars_shortest"}},
                                          [](const RatioReporter& times) {
                                            figure(times, "ecma_number, random doubles", "BM_ecma_number",
                                                   "BM_to_chars_shortest", 10000, 1, "ns per number", 1.15);
                                            figure(times, "json_stringify, 200-path envelope", "BM_stringify_envelope",
                                                   "BM_serialize_envelope", 1, 1000, "µs per body", 0.7);
                                            figure(times, "json_stringify, 10,000 doubles", "BM_stringify_doubles",
                                                   "BM_serialize_doubles", 1, 1000, "µs per body", std::nullopt);
                                          });
}

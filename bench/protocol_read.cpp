// Speed of reading a badges reply, against the JSON library's own parser run alongside:
//   QueryResponse::read + decode_badges_result of a reply with 200 entries
//                                    vs boost::json::parse of the same text
//   read_json (last of a repeated key kept) of the same text
//                                    vs boost::json::parse of the same text
// After the usual table the program prints each ratio (ours / reference; below 1 is
// faster), then the figure line of the first (bench/figures.hpp). On a busy machine run
// it with --benchmark_repetitions=5: the ratios use the best run.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "bench/figures.hpp"
#include "bench/ratio_reporter.hpp"
#include "protocol/base.hpp"
#include "protocol/execution.hpp"
#include "protocol/json_reader.hpp"

namespace {

namespace json = boost::json;
using namespace tarnwick::protocol;

// A reply to a badges query as the service sends it: 200 entries with paths of about
// 60 bytes, some with non-ASCII characters or an escaped quotation mark; a third carry
// no badge, a third a null badge, the rest "conflict" or "unsaved".
std::string make_reply() {
  static const char* const kFolders[] = {"Projects",     "Daily",           "Archive/2023",
                                         "Reading list", "Caf\u00e9 notes", "\u65e5\u8a18"};
  static const char* const kNames[] = {"Meeting notes", "Plan for Q3",           "Ideas \u2014 draft",
                                       "Todo",          "Letter to \\\"Sam\\\"", "R\u00e9sum\u00e9"};
  std::string text = R"({"requestId":"0190f3a2-5c1e-7000-8000-3b9d0c41e7a5","result":{"entries":[)";
  for (int i = 0; i < 200; ++i) {
    if (i > 0) text += ',';
    text += R"({"path":"/Users/alice/Documents/Vault/)";
    text += kFolders[i % 6];
    text += '/';
    text += kNames[(i / 6) % 6];
    text += ' ' + std::to_string(i) + ".md\"";
    switch (i % 3) {
      case 0: break;
      case 1: text += R"(,"badge":null)"; break;
      default: text += i % 2 == 0 ? R"(,"badge":"conflict")" : R"(,"badge":"unsaved")"; break;
    }
    text += '}';
  }
  text += "]}}";
  return text;
}

void BM_read_badges_reply(benchmark::State& state) {
  std::string const text = make_reply();
  for (auto _ : state) {
    auto response = QueryResponse::read(text);
    if (!response || !response->result) std::abort();
    auto badges = decode_badges_result(std::move(*response->result));
    if (!badges || badges->entries.size() != 200) std::abort();
    benchmark::DoNotOptimize(badges);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void BM_read_json(benchmark::State& state) {
  std::string const text = make_reply();
  for (auto _ : state) {
    auto value = read_json(text, Duplicates::KeepLast);
    if (!value) std::abort();
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void BM_library_parse(benchmark::State& state) {
  std::string const text = make_reply();
  for (auto _ : state) {
    json::value value = json::parse(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

using tarnwick::bench::minimum;

BENCHMARK(BM_read_badges_reply)->ComputeStatistics("min", minimum);
BENCHMARK(BM_read_json)->ComputeStatistics("min", minimum);
BENCHMARK(BM_library_parse)->ComputeStatistics("min", minimum);

}  // namespace

int main(int argc, char** argv) {
  using tarnwick::bench::with_unit;
  return tarnwick::bench::run_with_ratios(
      argc, argv, {{"BM_read_badges_reply", "BM_library_parse"}, {"BM_read_json", "BM_library_parse"}},
      [](const tarnwick::bench::RatioReporter& times) {
        // Nanoseconds per reply, shown in microseconds.
        const double ours = times.best_cpu_time("BM_read_badges_reply");
        const double reference = times.best_cpu_time("BM_library_parse");
        if (ours <= 0 || reference <= 0) return;
        tarnwick::bench::report_figure("strict read + decode, 200-entry badges reply",
                                       with_unit(ours / 1000, "µs per reply"),
                                       with_unit(reference / 1000, "µs per reply"), ours / reference, 1.3);
      });
}

#pragma once
// Prints, after the usual console table, the ratio of each benchmark to its reference
// measured in the same run. It keeps the best CPU time per iteration over the
// repetitions: the figure least disturbed by other work on the machine.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <utility>
#include <string>
#include <vector>

namespace tarnwick::bench {

// For ComputeStatistics("min", minimum), so that aggregates-only output keeps the best run.
inline double minimum(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

struct RatioPair {
  const char* ours;
  const char* reference;
};

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  explicit RatioReporter(std::vector<RatioPair> pairs) : pairs_(std::move(pairs)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      // Single runs, or the "min" aggregate when only aggregates are reported.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "min") continue;
      const auto [it, inserted] = times_.try_emplace(run.run_name.function_name, run.GetAdjustedCPUTime());
      if (!inserted && run.GetAdjustedCPUTime() < it->second) it->second = run.GetAdjustedCPUTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // The best CPU time per iteration of benchmark `name`, in its time unit; 0 when it did not run.
  double best_cpu_time(const std::string& name) const {
    const auto it = times_.find(name);
    return it == times_.end() ? 0 : it->second;
  }

  void PrintRatios() const {
    std::printf("\nratio of best CPU times (ours / reference, below 1 is faster):\n");
    for (const auto& pair : pairs_) {
      const auto ours = times_.find(pair.ours);
      const auto reference = times_.find(pair.reference);
      if (ours == times_.end() || reference == times_.end()) continue;
      std::printf("  %-26s / %-26s %.2f\n", pair.ours, pair.reference, ours->second / reference->second);
    }
  }

 private:
  std::vector<RatioPair> pairs_;
  std::map<std::string, double> times_;
};

// Lets --benchmark_min_time be given in the newer form with a unit ("0.05s") to a
// library that takes plain seconds ("0.05"), so that one command line serves both.
inline void accept_seconds_suffix(int argc, char** argv) {
  constexpr const char kFlag[] = "--benchmark_min_time=";
  for (int i = 1; i < argc; ++i) {
    const std::size_t size = std::strlen(argv[i]);
    if (std::strncmp(argv[i], kFlag, sizeof kFlag - 1) == 0 && size > sizeof kFlag - 1 && argv[i][size - 1] == 's') {
      argv[i][size - 1] = '\0';
    }
  }
}

// The whole main() of a benchmark program that reports ratios; `after` runs last, with
// the best times at hand (for its figure lines).
inline int run_with_ratios(int argc, char** argv, std::vector<RatioPair> pairs,
                           const std::function<void(const RatioReporter&)>& after = {}) {
  accept_seconds_suffix(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter(std::move(pairs));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  if (after) after(reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace tarnwick::bench

#pragma once
// Main-thread time per call, for a figure that sets a benchmark with the extension
// against a reference benchmark of the same program: each records its nanoseconds
// per call over its whole run (the calls are all there is) under "with" or
// "reference", and the figure is their ratio.

#include <chrono>
#include <map>
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>

#include "bench/figures.hpp"

namespace tarnwick::bench {

class PerCall {
 public:
  // After the benchmark's loop: `calls` per iteration, timed from `started`.
  void record(benchmark::State& state, const std::string& key, std::chrono::steady_clock::time_point started,
              int calls) {
    const double elapsed = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - started).count();
    const double total = static_cast<double>(state.iterations()) * calls;
    if (total > 0) ns_per_call_[key] = elapsed / total;
    state.SetItemsProcessed(state.iterations() * calls);
  }

  // The figure "with" against "reference", once both have run.
  void report(std::string_view figure, double goal) const {
    const auto with = ns_per_call_.find("with");
    const auto reference = ns_per_call_.find("reference");
    if (with == ns_per_call_.end() || reference == ns_per_call_.end()) return;
    report_figure(figure, with_unit(with->second, "ns"), with_unit(reference->second, "ns"),
                  with->second / reference->second, goal);
  }

  // The same, shown for information: no goal.
  void report_information(std::string_view figure) const {
    const auto with = ns_per_call_.find("with");
    const auto reference = ns_per_call_.find("reference");
    if (with == ns_per_call_.end() || reference == ns_per_call_.end()) return;
    bench::report_information(figure, with_unit(with->second, "ns"), with_unit(reference->second, "ns"),
                              with->second / reference->second);
  }

 private:
  std::map<std::string, double> ns_per_call_;
};

}  // namespace tarnwick::bench

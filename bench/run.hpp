#pragma once
// The main of a benchmark program that prints its figure lines once every benchmark
// has run (so also after a short run that passed its own flags).

#include <functional>

#include <benchmark/benchmark.h>

namespace tarnwick::bench {

inline int run_then_report(int argc, char** argv, const std::function<void()>& report_figures) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  report_figures();
  return 0;
}

}  // namespace tarnwick::bench

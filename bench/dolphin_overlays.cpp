// What the extension adds to Dolphin's main thread per getOverlays.
//
// A folder of 10,000 files inside a vault, every badge already answered (the steady
// state: Dolphin asks again for every item it redraws). Per call:
// - with the extension: what the overlay plugin's getOverlays does, through the
//   library both plugins share: the item's local path from its URL, the answer kept
//   for the path (its folder kept among the recent ones), the emblem's path list;
// - reference, in the same run: a plugin that answers nothing beyond reading the
//   item's local path, which every overlay plugin does to know the file.

#include <QCoreApplication>
#include <QStringList>
#include <QUrl>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/per_call.hpp"
#include "bench/run.hpp"
#include "core/rules/host.hpp"
#include "hosts/kde/dolphin_extension.hpp"

namespace tarnwick::finder {
namespace {

constexpr int kFiles = 10'000;

std::vector<QUrl> folder() {
  std::vector<QUrl> urls;
  for (int i = 0; i < kFiles; ++i) {
    urls.push_back(QUrl::fromLocalFile(QStringLiteral("/home/someone/Notes/Inbox/note %1.md").arg(i)));
  }
  return urls;
}

bench::PerCall g_per_call;

// Every file asked once, as Dolphin's first pass does, and answered (one in a
// hundred with a badge), as the worker would.
void answer(const std::vector<QUrl>& urls) {
  static bool answered = false;
  if (answered) return;
  answered = true;
  Host* host = desktop::dolphin::core_host();
  for (std::size_t i = 0; i < urls.size(); ++i) {
    (void)desktop::dolphin::overlays(urls[i]);
    host->set_badge_identifier(i % 100 == 0 ? "conflict" : "", urls[i].toLocalFile().toStdString());
  }
}

void BM_GetOverlaysWithExtension(benchmark::State& state) {
  const auto urls = folder();
  answer(urls);
  qsizetype overlays = 0;
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (const QUrl& url : urls) overlays += desktop::dolphin::overlays(url).size();
  }
  g_per_call.record(state, "with", started, kFiles);
  benchmark::DoNotOptimize(overlays);
}

QStringList answer_nothing(const QUrl& url) {
  if (!url.isLocalFile()) return {};
  benchmark::DoNotOptimize(url.toLocalFile());
  return {};
}

void BM_GetOverlaysAnsweringNothing(benchmark::State& state) {
  const auto urls = folder();
  qsizetype overlays = 0;
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (const QUrl& url : urls) overlays += answer_nothing(url).size();
  }
  g_per_call.record(state, "reference", started, kFiles);
  benchmark::DoNotOptimize(overlays);
}

BENCHMARK(BM_GetOverlaysWithExtension)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetOverlaysAnsweringNothing)->Unit(benchmark::kMillisecond);

void report_figures() { g_per_call.report("main thread per Dolphin getOverlays, 10,000 files", 2); }

}  // namespace
}  // namespace tarnwick::finder

int main(int argc, char** argv) {
  // No application to reach: the worker waits for a hand-off file that never comes.
  ::setenv("TW_HANDOFF_PATH", "/nonexistent/tw-bench/handoff.json", 1);
  QCoreApplication application(argc, argv);
  return tarnwick::bench::run_then_report(argc, argv, tarnwick::finder::report_figures);
}

// What the extension adds to a Linux file manager's main thread per update_file_info.
//
// A folder of 10,000 files inside a vault, every badge already answered (the steady
// state: a file manager asks again for every file it redraws). Per call:
// - with the extension: what the module's update_file_info does on the main thread:
//   the file's local path from its GFile, then DesktopHost::badge (the answer kept
//   for the path, the folder kept among the recent ones), whose emblem and label (the
//   list views' column) it hands to the file manager;
// - reference, in the same run: the same module answering nothing, beyond reading
//   the file's local path, which every info provider does to know the file.
// The files are asked in the order they were first asked, as a file manager redraws a
// folder; for information, the same calls in a shuffled order (the same one each time,
// as a folder sorted another way) against the reference in that order.

#include <gio/gio.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/per_call.hpp"
#include "bench/run.hpp"
#include "core/finder.hpp"
#include "hosts/linux/desktop_host.hpp"

namespace tarnwick::finder {
namespace {

constexpr int kFiles = 10'000;

class QuietDesktop final : public desktop::Desktop {
 public:
  void post(std::function<void()> work) override { work(); }
  void refresh(const std::string&) override {}
  void open_url(const std::string&) override {}
  void log(LogArea, LogLevel, const std::string&) override {}
};

struct Folder {
  std::vector<GFile*> files;
  std::vector<GFile*> shuffled;  // the same files in another order
  Folder() {
    for (int i = 0; i < kFiles; ++i) {
      const std::string path = "/home/someone/Notes/Inbox/note " + std::to_string(i) + ".md";
      files.push_back(g_file_new_for_path(path.c_str()));
    }
    shuffled = files;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
  }
  ~Folder() {
    for (GFile* file : files) g_object_unref(file);
  }
};

bench::PerCall g_per_call;
bench::PerCall g_shuffled;

std::shared_ptr<desktop::DesktopHost> answered_host(const Folder& folder) {
  ::setenv("TW_HANDOFF_PATH", "/nonexistent/tw-bench/handoff.json", 1);
  set_extension_config({.timing = {}, .worker_body = [](WorkerStart) {}});  // no worker: nothing else runs
  auto host = desktop::DesktopHost::create(std::make_shared<QuietDesktop>());
  host->start();
  for (std::size_t i = 0; i < folder.files.size(); ++i) {
    char* path = g_file_get_path(folder.files[i]);
    (void)host->emblem(path);  // asked once, as the file manager's first pass does
    host->set_badge_identifier(i % 100 == 0 ? "conflict" : "", path);
    g_free(path);
  }
  return host;
}

void with_extension(benchmark::State& state, bench::PerCall& per_call, std::vector<GFile*> Folder::*order) {
  const Folder folder;
  const auto host = answered_host(folder);
  std::size_t emblems = 0;
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (GFile* file : folder.*order) {
      char* path = g_file_get_path(file);
      if (const desktop::Badge* badge = host->badge(path)) {
        benchmark::DoNotOptimize(badge->label.c_str());
        ++emblems;
      }
      g_free(path);
    }
  }
  per_call.record(state, "with", started, kFiles);
  benchmark::DoNotOptimize(emblems);
  host->stop();
}

void answering_nothing(benchmark::State& state, bench::PerCall& per_call, std::vector<GFile*> Folder::*order) {
  const Folder folder;
  std::size_t seen = 0;
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (GFile* file : folder.*order) {
      char* path = g_file_get_path(file);
      seen += path != nullptr;
      g_free(path);
    }
  }
  per_call.record(state, "reference", started, kFiles);
  benchmark::DoNotOptimize(seen);
}

void BM_UpdateFileInfoWithExtension(benchmark::State& state) { with_extension(state, g_per_call, &Folder::files); }
void BM_UpdateFileInfoAnsweringNothing(benchmark::State& state) {
  answering_nothing(state, g_per_call, &Folder::files);
}
void BM_UpdateFileInfoShuffledWithExtension(benchmark::State& state) {
  with_extension(state, g_shuffled, &Folder::shuffled);
}
void BM_UpdateFileInfoShuffledAnsweringNothing(benchmark::State& state) {
  answering_nothing(state, g_shuffled, &Folder::shuffled);
}

BENCHMARK(BM_UpdateFileInfoWithExtension)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpdateFileInfoAnsweringNothing)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpdateFileInfoShuffledWithExtension)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpdateFileInfoShuffledAnsweringNothing)->Unit(benchmark::kMillisecond);

void report_figures() {
  // For information: what a person meets is the file manager's own figure
  // (scripts/desktop-bench), which this call's few tens of nanoseconds do not move.
  g_per_call.report_information("main thread per update_file_info, 10,000 files");
  g_shuffled.report_information(
      "main thread per update_file_info, 10,000 files asked in another order, the same each time");
}

}  // namespace
}  // namespace tarnwick::finder

int main(int argc, char** argv) {
  return tarnwick::bench::run_then_report(argc, argv, tarnwick::finder::report_figures);
}

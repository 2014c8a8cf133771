// The extension end to end, at the product's cadence, against the fake local service.
//
// Each figure is divided by the floor it cannot go below, measured in the same run:
// - BM_KnownPathsMemory: resident memory of a process that runs the extension (the
//   principal class on the recording host, the real worker) once it knows 100,000
//   paths of one vault. It runs in a child process of its own, so that
//   the fake service's records stay out of it; the reference is a child of the same
//   shape that only holds the same paths in a std::vector<std::string>. Reported:
//   the child's VmRSS before and after, the growth per path, and growth / reference
//   growth. (The flush delay is 1 ms here: memory, not the cadence, is measured.)
// - BM_BadgeLatency: from requestBadgeIdentifierForURL:, sent by selector to the
//   principal class through the recording host, to the setBadgeIdentifier: call on
//   the host's main queue, with the real worker and the fake service answering at
//   once; p50 and p99 over the samples, against the floor of the same job done
//   bare (BareJob: a thread that sleeps until the flush deadline, makes one bare
//   Beast exchange of the same query on a fresh connection and hands the answer to
//   a second thread standing for the main queue), its samples interleaved with
//   ours. Its figure line is the tail the code controls, p99 less the flush delay,
//   against the floor's p99 less the flush delay: two tails of the same run, which
//   load on the machine moves alike. Shown for information: the same tail against
//   the p99 of exchanges made back to back, which never wait for an idle thread.
// - BM_ChangeLatency: from a changes frame pushed on the vault's event stream to the
//   badge set on the item, against "refresh delay (500 ms) + flush delay + exchange".
// - BM_IdleCpu: CPU time of the worker thread of an extension left alone (only the
//   30-second roots refresh runs), over a 60-second window holding two refreshes,
//   scaled to 5 minutes; against the client CPU time of as many bare exchanges as
//   refreshes in 5 minutes (10).
//
// With TW_BENCH_QUICK=1 in the environment the fixed windows are shortened (fewer
// latency samples, a few seconds of idling): for checking that the program runs and
// prints its figures, not for the figures themselves.

#include <fcntl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "bench/bare_exchange.hpp"
#include "bench/figures.hpp"
#include "bench/run.hpp"
#include "core/finder.hpp"
#include "core/rules/host.hpp"
#include "core/principal.hpp"
#include "hosts/recording/host.hpp"
#include "core/worker.hpp"
#include "support/fake_service.hpp"

namespace tarnwick::finder {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kVault = "v1";
const std::string kRoot = "/vaults/bench";
const double kFlushDelayMs = std::chrono::duration<double, std::milli>(Timing{}.flush_delay).count();

bool quick() {
  const char* value = std::getenv("TW_BENCH_QUICK");
  return value != nullptr && std::string_view(value) == "1";
}

// Each figure's measured and reference values, for the lines printed at the end.
std::map<std::string, std::pair<double, double>> g_figures;

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

double percentile(std::vector<double> samples, double p) {
  std::sort(samples.begin(), samples.end());
  const auto rank = static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1) + 0.5);
  return samples[std::min(rank, samples.size() - 1)];
}

double own_cpu_ns() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

// --- The reference: one bare loopback HTTP exchange -----------------------------

// A blocking Beast client that does what one query costs on the wire and nothing
// else: a fresh connection, the request, the whole answer, the close.
class BareClient {
 public:
  explicit BareClient(const testing::FakeService& service) : service_(service) {
    boost::json::object hello{{"protocolVersion", 1}, {"clientId", "bench-bare"}, {"role", "desktop"}};
    const auto answer = boost::json::parse(exchange("/v1/handshake", boost::json::serialize(hello)));
    session_ = std::string(answer.at("sessionId").as_string());
  }

  // The same badges query for one path that the worker sends, in the same envelope.
  std::string query_body(const std::string& path) const {
    boost::json::object envelope{{"protocolVersion", 1},  {"requestId", "bench-request"}, {"clientId", "bench-bare"},
                                 {"sessionId", session_}, {"consumerId", "bench"},        {"intent", "visible"}};
    envelope["query"] =
        boost::json::object{{"type", "fileManager.badges"}, {"paths", boost::json::array{path.c_str()}}};
    return boost::json::serialize(envelope);
  }

  std::string exchange(const char* target, const std::string& body) const {
    return bench::bare_exchange(service_.port(), service_.token(), target, body);
  }

  // Wall-clock milliseconds of each of `count` exchanges; adds their client CPU time.
  std::vector<double> time_exchanges(int count, double* cpu_ns = nullptr) const {
    const std::string body = query_body(kRoot + "/bare.md");
    std::vector<double> samples;
    for (int i = 0; i < count; ++i) {
      const double cpu_before = own_cpu_ns();
      const auto start = Clock::now();
      benchmark::DoNotOptimize(exchange("/v1/query", body));
      samples.push_back(ms_between(start, Clock::now()));
      if (cpu_ns != nullptr) *cpu_ns += own_cpu_ns() - cpu_before;
    }
    return samples;
  }

 private:
  const testing::FakeService& service_;
  std::string session_;
};

// The floor of a badge's latency: what any extension must do between Finder's
// question and the answer on the main queue, with nothing of ours. A thread that had
// idled takes the question, sleeps until the flush deadline, makes one bare exchange
// and hands the answer to a second thread standing for the main queue, which notes
// the time. The extension's own pipeline has the same shape (worker thread, main
// queue, both idle between questions), so waking two idle threads and an exchange
// made cold are in the reference too; a bare exchange made in a tight loop is not
// what one badge costs.
class BareJob {
 public:
  explicit BareJob(const BareClient& client)
      : client_(client),
        body_(client.query_body(kRoot + "/bare.md")),
        worker_([this] { work(); }),
        main_queue_([this] { answer(); }) {}

  ~BareJob() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    worker_.join();
    main_queue_.join();
  }

  BareJob(const BareJob&) = delete;
  BareJob& operator=(const BareJob&) = delete;

  // Milliseconds from the question to the answer on the main queue.
  std::optional<double> once() {
    std::unique_lock lock(mutex_);
    const auto asked = Clock::now();
    asked_ = asked;
    noted_.reset();
    changed_.notify_all();
    if (!changed_.wait_for(lock, 10s, [&] { return noted_.has_value(); })) return std::nullopt;
    return ms_between(asked, *noted_);
  }

 private:
  void work() {
    std::unique_lock lock(mutex_);
    while (true) {
      changed_.wait(lock, [&] { return stopping_ || asked_.has_value(); });
      if (stopping_) return;
      const Clock::time_point due = *asked_ + Timing{}.flush_delay;
      asked_.reset();
      lock.unlock();
      std::this_thread::sleep_until(due);
      benchmark::DoNotOptimize(client_.exchange("/v1/query", body_));
      lock.lock();
      answered_ = true;
      changed_.notify_all();
    }
  }

  void answer() {
    std::unique_lock lock(mutex_);
    while (true) {
      changed_.wait(lock, [&] { return stopping_ || answered_; });
      if (stopping_) return;
      answered_ = false;
      noted_ = Clock::now();
      changed_.notify_all();
    }
  }

  const BareClient& client_;
  const std::string body_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Clock::time_point> asked_;  // a question the worker has not taken
  bool answered_ = false;                   // an answer the main queue has not noted
  std::optional<Clock::time_point> noted_;  // when the main queue noted the answer
  bool stopping_ = false;
  std::thread worker_;
  std::thread main_queue_;
};

// --- The extension, driven as Finder drives it ----------------------------------

// One principal class object on a recording host whose main queue is its own thread,
// with the real worker, against a fake service with one vault. Every badge the host
// sets is noted with the time it was set.
class Extension {
 public:
  explicit Extension(Timing timing) {
    service.set_roots({{std::string(kVault), kRoot}});
    service.write_handoff(dir.file("handoff.json"));
    run(*host_, 0, nullptr);  // registers the class once per process
    ExtensionConfig config;
    config.timing = timing;
    set_extension_config(config);
    host_->set_info_dictionary(boost::json::object{{"TWHandoffPath", dir.file("handoff.json").string()}});
    host_->set_listener([this](const boost::json::object& call) {
      if (call.at("call").as_string() != "setBadgeIdentifier") return;
      {
        std::lock_guard lock(mutex_);
        set_[std::string(call.at("path").as_string())] = {std::string(call.at("identifier").as_string()), Clock::now()};
      }
      changed_.notify_all();
    });
    object_ = host_->create_object(kPrincipalClassName).value();
    service.wait_for([&] { return service.open_streams(kVault) == 1; }, 10s);
  }

  ~Extension() {
    host_->release(object_);
    wait_for_worker_threads(0, 10s);
    host_->set_listener({});  // badge work still queued must not reach the members below
    set_extension_config({});
  }

  Extension(const Extension&) = delete;
  Extension& operator=(const Extension&) = delete;

  void request_badge(const std::string& path) {
    host_->send(object_, "requestBadgeIdentifierForURL:", FileItem{path, false, "md"});
  }

  // When `path` was set to `identifier` at or after `since`; nullopt after `limit`.
  std::optional<Clock::time_point> wait_set(const std::string& path, const std::string& identifier,
                                            Clock::time_point since, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    std::optional<Clock::time_point> at;
    changed_.wait_for(lock, limit, [&] {
      const auto found = set_.find(path);
      if (found != set_.end() && found->second.first == identifier && found->second.second >= since) {
        at = found->second.second;
      }
      return at.has_value();
    });
    return at;
  }

  // Asks for `path` until its badge is set: the worker drops requests until it knows
  // the vaults.
  bool badge_known(const std::string& path) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      const auto since = Clock::now();
      request_badge(path);
      if (wait_set(path, "", since, 200ms)) return true;
    }
    return false;
  }

  testing::ScratchDir dir;
  testing::FakeService service;

 private:
  std::shared_ptr<recording::RecordingHost> host_ =
      recording::RecordingHost::create(recording::RecordingHost::MainQueue::Thread);
  recording::RecordingHost::ObjectId object_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::pair<std::string, Clock::time_point>> set_;
};

void report_latency(benchmark::State& state, const std::vector<double>& samples, double floor_ms) {
  const double p50 = percentile(samples, 0.50), p99 = percentile(samples, 0.99);
  state.SetIterationTime(p50 / 1000);
  state.counters["samples"] = static_cast<double>(samples.size());
  state.counters["p50_ms"] = p50;
  state.counters["p99_ms"] = p99;
  state.counters["floor_ms"] = floor_ms;
  state.counters["p50_vs_floor"] = p50 / floor_ms;
  state.counters["p99_vs_floor"] = p99 / floor_ms;
}

void BM_BadgeLatency(benchmark::State& state) {
  const int samples = quick() ? 20 : static_cast<int>(state.range(0));
  for (auto _ : state) {
    Extension extension{Timing{}};
    if (!extension.badge_known(kRoot + "/warm-up.md")) {
      state.SkipWithError("the extension did not start");
      return;
    }
    BareClient bare(extension.service);
    auto exchanges = bare.time_exchanges(samples / 2);
    std::vector<double> latencies;
    std::vector<double> floors;
    {
      BareJob job(bare);
      // Interleaved, so that both see the same machine.
      for (int i = 0; i < samples; ++i) {
        const std::string path = kRoot + "/folder-" + std::to_string(i % 10) + "/note-" + std::to_string(i) + ".md";
        const auto asked = Clock::now();
        extension.request_badge(path);
        const auto set = extension.wait_set(path, "", asked);
        const auto floor = job.once();
        if (!set || !floor) {
          state.SkipWithError("a badge was not set");
          return;
        }
        latencies.push_back(ms_between(asked, *set));
        floors.push_back(*floor);
      }
    }
    const auto after = bare.time_exchanges(samples / 2);
    exchanges.insert(exchanges.end(), after.begin(), after.end());
    state.counters["exchange_ms"] = percentile(exchanges, 0.5);
    state.counters["floor_p50_ms"] = percentile(floors, 0.5);
    state.counters["floor_p99_ms"] = percentile(floors, 0.99);
    report_latency(state, latencies, percentile(floors, 0.5));
    // The part of the tail the code controls, against the same part of the floor's
    // tail, and (for information) against the tail of back-to-back exchanges.
    g_figures["latency"] = {percentile(latencies, 0.99) - kFlushDelayMs, percentile(floors, 0.99) - kFlushDelayMs};
    g_figures["latency, hot"] = {percentile(latencies, 0.99) - kFlushDelayMs, percentile(exchanges, 0.99)};
  }
}

void BM_ChangeLatency(benchmark::State& state) {
  const int samples = quick() ? 6 : static_cast<int>(state.range(0));
  for (auto _ : state) {
    Extension extension{Timing{}};
    const std::string path = kRoot + "/changing.md";
    if (!extension.badge_known(path)) {
      state.SkipWithError("the extension did not start");
      return;
    }
    BareClient bare(extension.service);
    auto exchanges = bare.time_exchanges(samples);
    std::vector<double> latencies;
    const char* badges[] = {"conflict", "unsaved"};
    for (int i = 0; i < samples; ++i) {
      const std::string badge = badges[i % 2];
      extension.service.set_badge(path, badge);
      const auto pushed = Clock::now();
      if (extension.service.push_frame(kVault, testing::frame_text("changes", kVault, i + 1)) != 1) {
        state.SkipWithError("the vault's stream is not open");
        return;
      }
      const auto set = extension.wait_set(path, badge, pushed);
      if (!set) {
        state.SkipWithError("a change did not reach the item");
        return;
      }
      latencies.push_back(ms_between(pushed, *set));
    }
    const auto after = bare.time_exchanges(samples);
    exchanges.insert(exchanges.end(), after.begin(), after.end());
    state.counters["exchange_ms"] = percentile(exchanges, 0.5);
    report_latency(state, latencies, 500 + 100 + percentile(exchanges, 0.5));
  }
}

// The CPU time a thread of this process has run, in nanoseconds, by its name.
std::optional<double> thread_cpu_ns(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (!std::getline(comm, line) || line != name) continue;
    std::ifstream schedstat(task.path() / "schedstat");
    double ns = 0;
    if (schedstat >> ns) return ns;
  }
  return std::nullopt;
}

void BM_IdleCpu(benchmark::State& state) {
  const auto window = quick() ? std::chrono::seconds(2) : std::chrono::seconds(state.range(0));
  constexpr double kFiveMinutes = 300;
  for (auto _ : state) {
    Extension extension{Timing{}};
    if (!extension.badge_known(kRoot + "/warm-up.md")) {
      state.SkipWithError("the extension did not start");
      return;
    }
    // The first roots query ran at start; begin halfway to the next, so that the
    // window holds a whole number of refreshes.
    std::this_thread::sleep_for(quick() ? 1s : 15s);
    const auto roots_before = extension.service.queries("fileManager.roots").size();
    const auto before = thread_cpu_ns("finder-server");
    std::this_thread::sleep_for(window);
    const auto after = thread_cpu_ns("finder-server");
    const auto refreshes = extension.service.queries("fileManager.roots").size() - roots_before;
    if (!before || !after) {
      state.SkipWithError("no worker thread");
      return;
    }
    double bare_cpu_ns = 0;
    constexpr int kExchanges = 200;
    BareClient(extension.service).time_exchanges(kExchanges, &bare_cpu_ns);
    const double scale = kFiveMinutes / static_cast<double>(window.count());
    const double idle_ms = (*after - *before) * scale / 1e6;
    const double reference_ms = bare_cpu_ns / kExchanges * (kFiveMinutes / 30) / 1e6;
    state.SetIterationTime(idle_ms / 1000);
    state.counters["window_s"] = static_cast<double>(window.count());
    state.counters["refreshes_in_window"] = static_cast<double>(refreshes);
    state.counters["cpu_ms_per_5min"] = idle_ms;
    state.counters["bare_10x_cpu_ms"] = reference_ms;
    state.counters["vs_bare_exchanges"] = idle_ms / reference_ms;
  }
}

// --- Memory, in child processes -------------------------------------------------

constexpr int kKnownPaths = 100'000;

std::string known_path(int i) {
  return kRoot + "/folder-" + std::to_string(i / 500) + "/note-" + std::to_string(i) + ".md";
}

double resident_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr);
  }
  return 0;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

struct Resident {
  double before_kb = 0;
  double after_kb = 0;
};

// The child's body: the extension, told of kKnownPaths paths of one vault through the
// principal class; its VmRSS before and after, or zeros when it did not get there.
// The host's record is emptied as it goes, so that it does not count as the
// extension's memory.
Resident extension_child(const std::string& handoff) {
  auto host = recording::RecordingHost::create(recording::RecordingHost::MainQueue::OnDemand);
  run(*host, 0, nullptr);
  ExtensionConfig config;
  config.timing.flush_delay = 1ms;
  set_extension_config(config);
  host->set_info_dictionary(boost::json::object{{"TWHandoffPath", handoff}});
  std::atomic<int> badges_set{0};
  host->set_listener([&](const boost::json::object& call) {
    if (call.at("call").as_string() == "setBadgeIdentifier") ++badges_set;
  });
  const auto settle = [&] {
    host->drain();
    host->clear_calls();
  };
  const auto object = host->create_object(kPrincipalClassName);
  const auto ask = [&](const std::string& path) {
    host->send(*object, "requestBadgeIdentifierForURL:", FileItem{path, false, "md"});
  };
  Resident resident;
  const bool started = object && wait_until(
                                     [&] {
                                       ask(kRoot + "/warm-up.md");
                                       std::this_thread::sleep_for(20ms);
                                       settle();
                                       return badges_set.load() > 0;
                                     },
                                     10s);
  if (started) {
    std::this_thread::sleep_for(100ms);
    settle();
    const int base = badges_set.load();
    resident.before_kb = resident_kb();
    for (int i = 0; i < kKnownPaths; ++i) {
      ask(known_path(i));
      if (i % 1000 == 0) settle();
    }
    if (wait_until(
            [&] {
              settle();
              return badges_set.load() >= base + kKnownPaths;
            },
            120s)) {
      std::this_thread::sleep_for(100ms);
      settle();
      resident.after_kb = resident_kb();
    }
  }
  if (object) host->release(*object);
  wait_for_worker_threads(0, 10s);
  return resident;
}

// The reference child: the same paths, only held.
Resident vector_child() {
  Resident resident;
  resident.before_kb = resident_kb();
  std::vector<std::string> paths;
  paths.reserve(kKnownPaths);
  for (int i = 0; i < kKnownPaths; ++i) paths.push_back(known_path(i));
  benchmark::DoNotOptimize(paths.data());
  resident.after_kb = resident_kb();
  return resident;
}

// A child process forked by in_child, and the pipe it answers on.
struct Child {
  pid_t pid = -1;
  int result = -1;
};

// Forks a child that runs `body` once the parent writes a byte to `go`, and sends
// back what it measured. The child ends with _exit: it shares nothing with the
// parent's threads and runs none of the parent's destructors.
template <class Body>
std::optional<Child> in_child(Body body, int go[2]) {
  int result[2];
  if (pipe(result) != 0) return std::nullopt;
  const pid_t pid = fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    close(go[1]);
    close(result[0]);
    char ready = 0;
    if (read(go[0], &ready, 1) != 1) _exit(1);
    const Resident resident = body();
    const bool written = write(result[1], &resident, sizeof resident) == static_cast<ssize_t>(sizeof resident);
    _exit(written ? 0 : 1);
  }
  close(result[1]);
  return Child{pid, result[0]};
}

std::optional<Resident> collect(const Child& child) {
  Resident resident;
  const bool got = read(child.result, &resident, sizeof resident) == static_cast<ssize_t>(sizeof resident);
  close(child.result);
  int status = 0;
  waitpid(child.pid, &status, 0);
  if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || resident.after_kb == 0) return std::nullopt;
  return resident;
}

void BM_KnownPathsMemory(benchmark::State& state) {
  for (auto _ : state) {
    testing::ScratchDir dir;
    const std::string handoff = dir.file("handoff.json").string();
    // Both children are forked before the fake service starts its thread.
    int go[2];
    if (pipe(go) != 0) {
      state.SkipWithError("no pipe");
      return;
    }
    const auto worker_started = in_child([&] { return extension_child(handoff); }, go);
    const auto vector_started = in_child([] { return vector_child(); }, go);
    close(go[0]);
    std::optional<Resident> measured, reference;
    {
      testing::FakeService service;
      service.set_roots({{std::string(kVault), kRoot}});
      service.write_handoff(handoff);
      const char ready[2] = {1, 1};
      if (write(go[1], ready, 2) == 2) {
        if (worker_started) measured = collect(*worker_started);
        if (vector_started) reference = collect(*vector_started);
      }
      close(go[1]);
    }
    if (!measured || !reference) {
      state.SkipWithError("a child process did not measure");
      return;
    }
    const double growth = measured->after_kb - measured->before_kb;
    const double reference_growth = reference->after_kb - reference->before_kb;
    state.SetIterationTime(1e-3);
    state.counters["rss_before_kb"] = measured->before_kb;
    state.counters["rss_100k_kb"] = measured->after_kb;
    state.counters["bytes_per_path"] = growth * 1024 / kKnownPaths;
    state.counters["vector_bytes_per_path"] = reference_growth * 1024 / kKnownPaths;
    state.counters["vs_vector"] = reference_growth > 0 ? growth / reference_growth : 0;
    g_figures["memory"] = {growth * 1024 / kKnownPaths, reference_growth * 1024 / kKnownPaths};
  }
}

// Memory first: its children are forked while this process runs no other thread.
BENCHMARK(BM_KnownPathsMemory)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BadgeLatency)->Arg(200)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChangeLatency)->Arg(40)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleCpu)->Arg(60)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void report_figures() {
  using bench::report_figure;
  using bench::with_unit;
  if (const auto it = g_figures.find("memory"); it != g_figures.end()) {
    const auto [ours, reference] = it->second;
    report_figure("resident memory per known path", with_unit(ours, "B"), with_unit(reference, "B"),
                  reference > 0 ? ours / reference : 0, 1.3);
  }
  if (const auto it = g_figures.find("latency"); it != g_figures.end()) {
    const auto [ours, bare] = it->second;
    report_figure("badge latency p99, less the flush delay", with_unit(ours, "ms"), with_unit(bare, "ms"),
                  bare > 0 ? ours / bare : 0, 1.5);
  }
  if (const auto it = g_figures.find("latency, hot"); it != g_figures.end()) {
    const auto [ours, bare] = it->second;
    bench::report_information("badge latency p99 less the flush delay, against back-to-back exchanges",
                              with_unit(ours, "ms"), with_unit(bare, "ms"), bare > 0 ? ours / bare : 0);
  }
}

}  // namespace
}  // namespace tarnwick::finder

int main(int argc, char** argv) {
  return tarnwick::bench::run_then_report(argc, argv, tarnwick::finder::report_figures);
}

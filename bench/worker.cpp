// What a burst of Finder badge requests costs the worker thread.
//
// 10,000 Request::Badge for paths inside one vault are sent from another thread to a
// worker that runs against the fake local service (the badges queries and their
// answers included). Reported per request:
// - cpu_ns_per_request: CPU time of the worker thread (its own thread CPU clock),
//   from the first request until every path has been queried and its answer applied;
// - vs_floor: that figure divided by the floor of the job measured in the same run: a
//   thread that receives the same 10,000 requests from the same channel and makes one
//   bare Beast exchange of each badges query the worker made (its body replayed, a
//   fresh connection each, as the worker's) against the same service;
// - vs_channel (information): against a thread that only receives the requests;
// - bytes_per_known_path: heap bytes allocated by the worker thread or for the
//   requests and still held once everything is flushed (the known paths), per path;
// - vs_vector: that figure divided by the heap bytes per path of a plain
//   std::vector<std::string> holding the same paths, measured the same way.
//
// BM_RefreshKnownPaths and BM_EndObservingKnownPaths: the worker's CPU for one vault
// refresh (every known path of the vault due again) and for one EndObserving (the
// children of one folder forgotten) with 100,000 known paths, against a plain pass
// over the same strings held in a std::vector<std::string>, comparing each with a
// prefix: the least a pass over the known paths can cost.

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "bench/bare_exchange.hpp"
#include "bench/figures.hpp"
#include "bench/run.hpp"
#include "core/known_paths.hpp"
#include "core/rules/host.hpp"
#include "core/request.hpp"
#include "core/roots.hpp"
#include "core/worker.hpp"
#include "support/fake_service.hpp"

// --- Heap accounting: bytes allocated by threads that opt in, still live ---

namespace {

thread_local bool t_counted = false;

// Live bytes, kept per thread so that counting costs the measured threads no shared
// cache line (the references' threads count nothing): each thread adds and takes off
// in its own slot, whoever allocated the block; the sum over the slots is what is held.
constexpr int kCounterSlots = 256;
struct alignas(64) CounterSlot {
  std::atomic<std::int64_t> live{0};
};
CounterSlot g_slots[kCounterSlots];
std::atomic<int> g_next_slot{0};

void count(std::int64_t bytes) {
  thread_local CounterSlot& slot = g_slots[g_next_slot.fetch_add(1, std::memory_order_relaxed) % kCounterSlots];
  slot.live.fetch_add(bytes, std::memory_order_relaxed);
}

std::int64_t counted_live() {
  std::int64_t sum = 0;
  for (const auto& slot : g_slots) sum += slot.live.load(std::memory_order_relaxed);
  return sum;
}

struct alignas(16) Header {
  std::size_t size;
  bool counted;
};

void* counted_new(std::size_t size) {
  auto* raw = static_cast<char*>(std::malloc(size + sizeof(Header)));
  if (raw == nullptr) throw std::bad_alloc();
  new (raw) Header{size, t_counted};
  if (t_counted) count(static_cast<std::int64_t>(size));
  return raw + sizeof(Header);
}

void counted_delete(void* pointer) noexcept {
  if (pointer == nullptr) return;
  auto* header = reinterpret_cast<Header*>(static_cast<char*>(pointer) - sizeof(Header));
  if (header->counted) count(-static_cast<std::int64_t>(header->size));
  std::free(header);
}

}  // namespace

// Every form, nothrow included, so that no library's allocation reaches these deletes
// from another allocator.
void* operator new(std::size_t size) { return counted_new(size); }
void* operator new[](std::size_t size) { return counted_new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return counted_new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* pointer) noexcept { counted_delete(pointer); }
void operator delete[](void* pointer) noexcept { counted_delete(pointer); }
void operator delete(void* pointer, std::size_t) noexcept { counted_delete(pointer); }
void operator delete[](void* pointer, std::size_t) noexcept { counted_delete(pointer); }
void operator delete(void* pointer, const std::nothrow_t&) noexcept { counted_delete(pointer); }
void operator delete[](void* pointer, const std::nothrow_t&) noexcept { counted_delete(pointer); }

namespace tarnwick::finder {
namespace {

using namespace std::chrono_literals;
constexpr int kRequests = 10'000;

// Each figure's measured and reference values, per benchmark, for the lines printed
// at the end.
std::map<std::string, std::pair<double, double>> g_figures;

std::vector<std::string> vault_paths() {
  std::vector<std::string> paths;
  paths.reserve(kRequests);
  for (int i = 0; i < kRequests; ++i) {
    paths.push_back("/vaults/one/folder-" + std::to_string(i / 100) + "/note-" + std::to_string(i) + ".md");
  }
  return paths;
}

double own_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double thread_cpu_seconds(std::thread& thread) {
  clockid_t clock{};
  if (pthread_getcpuclockid(thread.native_handle(), &clock) != 0) return 0;
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// A host that applies badges at once and only counts them.
class CountingHost final : public Host {
 public:
  std::atomic<int> badges_set{0};

  std::optional<std::string> info_string(const std::string&) override { return std::nullopt; }
  std::string localized_string(const std::string&, const std::string& value) override { return value; }
  void set_directory_urls(const std::vector<std::string>&) override {}
  void set_badge_image(const Image&, const std::string&, const std::string&) override {}
  void set_badge_identifier(const std::string&, const std::string&) override { ++badges_set; }
  std::optional<std::vector<FileItem>> selected_items() override { return std::nullopt; }
  Image system_symbol_image(const std::string&) override { return nullptr; }
  Image configure_symbol_image(const Image&, const SymbolConfiguration&) override { return nullptr; }
  void open_url(const std::string&) override {}
  void dispatch_main(std::function<void()> work) override { work(); }
  Registration register_class(const ClassDescription&) override { return Registration::Refused; }
  int extension_main(int, char**) override { return 0; }
  void log(LogArea, LogLevel, const LogMessage&) override {}
  [[noreturn]] void fatal(const std::string&) override { std::abort(); }
};

// The CPU time of a thread that runs `drain` on the receiving end of a channel while
// this one sends it a Badge request per path, as measured by that thread itself.
template <class Drain>
double receiving_thread_cpu_seconds(const std::vector<std::string>& paths, Drain drain) {
  auto [sender, receiver] = RequestChannel::make();
  boost::asio::io_context io(1);
  boost::asio::co_spawn(io, drain(receiver), boost::asio::detached);
  double spent = 0;
  std::thread thread([&] {
    pthread_setname_np(pthread_self(), "bench-reference");  // for profiles
    const double start = own_cpu_seconds();
    io.run();
    spent = own_cpu_seconds() - start;
  });
  for (const auto& path : paths) sender.try_send(Request::Badge{path});
  thread.join();
  return spent;
}

// Reference: a thread that only receives the requests from the channel.
double channel_only_cpu_seconds(const std::vector<std::string>& paths) {
  return receiving_thread_cpu_seconds(paths, [&](RequestReceiver& receiver) -> boost::asio::awaitable<void> {
    for (std::size_t i = 0; i < paths.size(); ++i) benchmark::DoNotOptimize(co_await receiver.receive());
  });
}

// The floor of the job: a thread that receives the same requests from the same channel
// and, as each batch's paths have arrived, makes one bare exchange of that batch's query
// (the worker's own body, replayed) against the same service.
struct Batch {
  std::string body;
  std::size_t paths;
};

double channel_and_exchanges_cpu_seconds(const std::vector<std::string>& paths, const std::vector<Batch>& batches,
                                         const testing::FakeService& service) {
  return receiving_thread_cpu_seconds(paths, [&](RequestReceiver& receiver) -> boost::asio::awaitable<void> {
    for (const auto& batch : batches) {
      for (std::size_t i = 0; i < batch.paths; ++i) benchmark::DoNotOptimize(co_await receiver.receive());
      benchmark::DoNotOptimize(bench::bare_exchange(service.port(), service.token(), "/v1/query", batch.body));
    }
  });
}

// The badges queries the worker made since call number `from`.
std::vector<Batch> badge_batches(const testing::FakeService& service, std::size_t from) {
  std::vector<Batch> batches;
  const auto calls = service.calls_to("/v1/query");
  for (std::size_t i = from; i < calls.size(); ++i) {
    const auto* query = calls[i].json.is_object() ? calls[i].json.as_object().if_contains("query") : nullptr;
    if (query == nullptr || query->at("type") != "fileManager.badges") continue;
    batches.push_back({calls[i].body, query->at("paths").as_array().size()});
  }
  return batches;
}

// Reference: heap bytes per path of a plain vector of the same paths.
double vector_bytes_per_path(const std::vector<std::string>& paths) {
  const auto before = counted_live();
  t_counted = true;
  auto copy = std::make_unique<std::vector<std::string>>(paths.begin(), paths.end());
  t_counted = false;
  const auto held = counted_live() - before;
  benchmark::DoNotOptimize(copy);
  return static_cast<double>(held) / kRequests;
}

void BM_WorkerBadgeBurst(benchmark::State& state) {
  const auto paths = vault_paths();
  double cpu_total = 0, channel_total = 0, floor_total = 0, exchanges_total = 0, bytes_total = 0;
  const double vector_bytes = vector_bytes_per_path(paths);
  for (auto _ : state) {
    testing::FakeService service;
    testing::ScratchDir dir;
    service.set_roots({{"v1", "/vaults/one"}});
    service.write_handoff(dir.file("handoff.json"));
    auto host = std::make_shared<CountingHost>();
    auto [sender, receiver] = RequestChannel::make();
    remote::CancelToken token;
    Timing timing;
    timing.flush_delay = 2ms;  // CPU, not the cadence, is measured here
    WorkerStart start{dir.file("handoff.json").string(),
                      std::make_shared<RootsList>(),
                      sender,
                      std::move(receiver),
                      token,
                      host,
                      timing,
                      {}};
    std::thread worker([start = std::move(start)]() mutable {
      pthread_setname_np(pthread_self(), "bench-worker");  // for profiles
      t_counted = true;
      run_worker_thread(std::move(start));
      t_counted = false;
    });
    service.wait_for([&] { return service.open_streams() == 1; }, 10s);

    const std::size_t calls_before = service.calls_to("/v1/query").size();
    const auto live_before = counted_live();
    const double cpu_before = thread_cpu_seconds(worker);
    // The requests' texts are allocated here and kept by the worker: count them too.
    t_counted = true;
    for (const auto& path : paths) sender.try_send(Request::Badge{path});
    t_counted = false;
    service.wait_for([&] { return host->badges_set.load() >= kRequests; }, 60s);
    std::this_thread::sleep_for(20ms);  // the last flush's connection winds down
    const double cpu = thread_cpu_seconds(worker) - cpu_before;
    const auto held = counted_live() - live_before;

    token.cancel();
    worker.join();

    state.SetIterationTime(cpu);
    cpu_total += cpu;
    bytes_total += static_cast<double>(held) / kRequests;
    channel_total += channel_only_cpu_seconds(paths);
    const auto batches = badge_batches(service, calls_before);
    exchanges_total += static_cast<double>(batches.size());
    floor_total += channel_and_exchanges_cpu_seconds(paths, batches, service);
  }
  const auto n = static_cast<double>(state.iterations());
  const double cpu_ns = cpu_total / n / kRequests * 1e9;
  const double channel_ns = channel_total / n / kRequests * 1e9;
  const double floor_ns = floor_total / n / kRequests * 1e9;
  state.counters["cpu_ns_per_request"] = cpu_ns;
  state.counters["channel_ns_per_request"] = channel_ns;
  state.counters["vs_channel"] = channel_ns > 0 ? cpu_ns / channel_ns : 0;
  state.counters["floor_ns_per_request"] = floor_ns;
  state.counters["vs_floor"] = floor_ns > 0 ? cpu_ns / floor_ns : 0;
  state.counters["queries"] = exchanges_total / n;
  state.counters["bytes_per_known_path"] = bytes_total / n;
  state.counters["vector_bytes_per_path"] = vector_bytes;
  state.counters["vs_vector"] = vector_bytes > 0 ? bytes_total / n / vector_bytes : 0;
  g_figures["cpu"] = {cpu_ns, floor_ns};
  g_figures["cpu-channel"] = {cpu_ns, channel_ns};
  g_figures["memory"] = {bytes_total / n, vector_bytes};
}

BENCHMARK(BM_WorkerBadgeBurst)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

constexpr int kKnownPaths = 100'000;
const std::string kVault = "/vaults/bench";

std::vector<std::string> known_paths() {
  std::vector<std::string> paths;
  paths.reserve(kKnownPaths);
  for (int i = 0; i < kKnownPaths; ++i) {
    paths.push_back(kVault + "/folder-" + std::to_string(i / 500) + "/note-" + std::to_string(i) + ".md");
  }
  return paths;
}

// The reference pass: every string compared with `prefix`.
double plain_pass_seconds(const std::vector<std::string>& paths, const std::string& prefix) {
  const double start = own_cpu_seconds();
  std::size_t matches = 0;
  for (const auto& path : paths) matches += path.starts_with(prefix) ? 1 : 0;
  benchmark::DoNotOptimize(matches);
  return own_cpu_seconds() - start;
}

// Runs `timed` (on a KnownPaths that knows every path, none of them due) once per
// iteration, and `reset` untimed after it; reports its CPU time against the plain
// pass with `prefix`.
template <class Timed, class Reset>
void against_plain_pass(benchmark::State& state, const char* figure, const std::string& prefix, Timed timed,
                        Reset reset) {
  const auto paths = known_paths();
  KnownPaths known;
  for (const auto& path : paths) known.ask(path, true);
  while (known.has_due()) (void)known.take_due(kKnownPaths);
  double spent = 0, reference = 0;
  for (auto _ : state) {
    const double start = own_cpu_seconds();
    timed(known);
    const double took = own_cpu_seconds() - start;
    state.SetIterationTime(took);
    spent += took;
    reference += plain_pass_seconds(paths, prefix);
    reset(known, paths);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["us"] = spent / n * 1e6;
  state.counters["plain_pass_us"] = reference / n * 1e6;
  state.counters["vs_plain_pass"] = reference > 0 ? spent / reference : 0;
  g_figures[figure] = {spent / n, reference / n};
}

void BM_RefreshKnownPaths(benchmark::State& state) {
  const RootForm root(kVault);
  against_plain_pass(
      state, "refresh", kVault + "/", [&](KnownPaths& known) { known.ask_again_within(root, std::nullopt); },
      [](KnownPaths& known, const std::vector<std::string>&) {
        while (known.has_due()) (void)known.take_due(kKnownPaths);
      });
}
BENCHMARK(BM_RefreshKnownPaths)->UseManualTime()->Iterations(30)->Unit(benchmark::kMicrosecond);

void BM_EndObservingKnownPaths(benchmark::State& state) {
  const std::string folder = kVault + "/folder-7";  // 500 of the paths
  against_plain_pass(
      state, "end", folder + "/", [&](KnownPaths& known) { known.forget_children_of(folder); },
      [&](KnownPaths& known, const std::vector<std::string>& paths) {
        for (const auto& path : paths) {
          if (path.starts_with(folder + "/")) known.ask(path, true);
        }
        while (known.has_due()) (void)known.take_due(kKnownPaths);
      });
}
BENCHMARK(BM_EndObservingKnownPaths)->UseManualTime()->Iterations(30)->Unit(benchmark::kMicrosecond);

void report_figures() {
  using bench::report_figure;
  using bench::with_unit;
  if (const auto it = g_figures.find("cpu"); it != g_figures.end()) {
    const auto [ours, reference] = it->second;
    report_figure("worker CPU per Badge request", with_unit(ours / 1000, "µs"), with_unit(reference / 1000, "µs"),
                  ours / reference, 1.5);
  }
  if (const auto it = g_figures.find("cpu-channel"); it != g_figures.end()) {
    const auto [ours, reference] = it->second;
    bench::report_information("worker CPU per Badge request, against the channel alone", with_unit(ours / 1000, "µs"),
                              with_unit(reference / 1000, "µs"), ours / reference);
  }
  if (const auto it = g_figures.find("memory"); it != g_figures.end()) {
    const auto [ours, reference] = it->second;
    report_figure("heap bytes per known path", with_unit(ours, "B"), with_unit(reference, "B"), ours / reference, 1.3);
  }
  for (const auto& [key, figure] :
       {std::pair{"refresh", "refresh with 100,000 known paths"}, {"end", "EndObserving with 100,000 known paths"}}) {
    if (const auto it = g_figures.find(key); it != g_figures.end()) {
      const auto [ours, reference] = it->second;
      report_figure(figure, with_unit(ours * 1e6, "µs"), with_unit(reference * 1e6, "µs"), ours / reference, 3);
    }
  }
}

}  // namespace
}  // namespace tarnwick::finder

int main(int argc, char** argv) {
  return tarnwick::bench::run_then_report(argc, argv, tarnwick::finder::report_figures);
}

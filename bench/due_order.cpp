// Which due paths a query takes first, in simulated time at the protocol's pace (one
// query of at most 200 paths every 100 ms): how long a path waits in the worker's
// order, against the order the paths were first asked in, measured in the same run.
// The flood shapes are those a busy file manager brings: a burst of 100,000 paths in
// 1.8 s, a vault of 20,000 known paths made due again, and 3,000 new paths a second
// for 6 s.

#include <algorithm>
#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "bench/figures.hpp"
#include "core/known_paths.hpp"

namespace tarnwick::bench {
namespace {

constexpr double kTickMs = 100;
constexpr std::size_t kPerQuery = 200;

// The order paths were first asked in: one asked again while due keeps its place.
class FirstAsked {
 public:
  void ask(const std::string& path) {
    if (due_.insert(path).second) queue_.push_back(path);
  }
  std::vector<std::string> take(std::size_t most) {
    std::vector<std::string> out;
    while (out.size() < most && !queue_.empty()) {
      out.push_back(std::move(queue_.front()));
      queue_.pop_front();
      due_.erase(out.back());
    }
    return out;
  }
  void make_all_due(const std::vector<std::string>& paths) {
    for (const auto& path : paths) ask(path);
  }

 private:
  std::deque<std::string> queue_;
  std::unordered_set<std::string> due_;
};

class Worker {
 public:
  void ask(const std::string& path) { known_.ask(path, true); }
  std::vector<std::string> take(std::size_t most) {
    const finder::PathBatch batch = known_.take_due(most);
    return {batch.begin(), batch.end()};
  }
  void make_all_due(const std::vector<std::string>&) {
    known_.ask_again_if([](std::string_view, bool) { return true; });
  }

 private:
  finder::KnownPaths known_;
};

std::string numbered(std::size_t i) { return "/vaults/one/n" + std::to_string(i) + ".md"; }

// A run: `asks(tick)` gives the paths asked during a tick, before its query; the
// queries go on until nothing is due or `ticks` have passed. Returns the wait of
// `watched` (from the tick it was asked) and the longest wait of any path, in ms.
struct Waits {
  double watched = 0;
  double longest = 0;
};
template <class Order>
Waits run(Order& order, const std::function<std::vector<std::string>(std::size_t)>& asks, const std::string& watched,
          std::size_t ticks) {
  std::unordered_map<std::string, std::size_t> asked_at;  // the tick it became due
  std::size_t watched_at = 0;                             // the watched path's latest asking
  Waits waits;
  for (std::size_t tick = 0; tick < ticks; ++tick) {
    for (const auto& path : asks(tick)) {
      asked_at.try_emplace(path, tick);
      if (path == watched) watched_at = tick;
      order.ask(path);
    }
    const auto taken = order.take(kPerQuery);
    if (taken.empty() && tick > 0 && asks(tick + 1).empty()) break;
    for (const auto& path : taken) {
      const auto at = asked_at.find(path);
      const double wait = static_cast<double>(tick - at->second) * kTickMs;
      waits.longest = std::max(waits.longest, wait);
      if (path == watched) waits.watched = static_cast<double>(tick - watched_at) * kTickMs;
      asked_at.erase(at);
    }
  }
  return waits;
}

// The burst: 100,000 paths over 18 ticks, then at tick 18 `extra` (a new path, or one
// of the burst asked again).
template <class Order>
Waits after_burst(const std::string& extra) {
  Order order;
  constexpr std::size_t kBurst = 100'000, kTicks = 18;
  const auto asks = [&](std::size_t tick) {
    std::vector<std::string> out;
    if (tick < kTicks) {
      for (std::size_t i = tick * kBurst / kTicks; i < (tick + 1) * kBurst / kTicks; ++i) out.push_back(numbered(i));
    } else if (tick == kTicks) {
      out.push_back(extra);
    }
    return out;
  };
  return run(order, asks, extra, 2'000);
}

// A vault's 20,000 known paths, asked and answered, then all made due again by a
// refresh, and one of them shown the tick after.
template <class Order>
Waits after_refresh() {
  Order order;
  std::vector<std::string> all;
  for (std::size_t i = 0; i < 20'000; ++i) all.push_back(numbered(i));
  for (const auto& path : all) order.ask(path);
  while (!order.take(kPerQuery).empty()) {
  }
  order.make_all_due(all);
  const std::string shown = numbered(12'345);
  const auto asks = [&](std::size_t tick) {
    return tick == 1 ? std::vector<std::string>{shown} : std::vector<std::string>{};
  };
  // The refresh's own paths are not asked by the run: only the shown one is timed.
  Waits waits;
  for (std::size_t tick = 0; tick < 200; ++tick) {
    for (const auto& path : asks(tick)) order.ask(path);
    const auto taken = order.take(kPerQuery);
    if (tick >= 1 && std::ranges::find(taken, shown) != taken.end()) {
      waits.watched = static_cast<double>(tick - 1) * kTickMs;
      break;
    }
  }
  return waits;
}

// 3,000 new paths a second for 6 s, and one more asked once 3 s in.
template <class Order>
Waits flood() {
  Order order;
  const std::string once = "/vaults/one/asked-once.md";
  const auto asks = [&](std::size_t tick) {
    std::vector<std::string> out;
    if (tick < 60) {
      for (std::size_t i = tick * 300; i < (tick + 1) * 300; ++i) {
        out.push_back(numbered(i));
        if (tick == 30 && i == tick * 300 + 150) out.push_back(once);
      }
    }
    return out;
  };
  return run(order, asks, once, 2'000);
}

void report_wait(const char* figure, double ours, double reference, double goal) {
  report_figure(figure, with_unit(ours, "ms"), with_unit(reference, "ms"), ours / std::max(reference, kTickMs), goal);
}

}  // namespace
}  // namespace tarnwick::bench

int main() {
  using namespace tarnwick::bench;
  // Ratios against a flush (the floor of any wait) where the reference is shorter,
  // so that waits of 0 compare; goals: a flush or two where first-asked order made
  // it hundreds, and within a tenth of it for the flood.
  const std::string again = numbered(50'000);
  report_wait("due order: path asked after a 100,000 burst", after_burst<Worker>("/vaults/one/new.md").watched,
              after_burst<FirstAsked>("/vaults/one/new.md").watched, 0.05);
  report_wait("due order: burst path asked again while due", after_burst<Worker>(again).watched,
              after_burst<FirstAsked>(again).watched, 0.05);
  report_wait("due order: file shown after a 20,000 refresh", after_refresh<Worker>().watched,
              after_refresh<FirstAsked>().watched, 0.05);
  const Waits ours = flood<Worker>(), reference = flood<FirstAsked>();
  report_wait("due order: asked once into a 3,000/s flood", ours.watched, reference.watched, 1.10);
  report_wait("due order: longest wait in that flood", ours.longest, reference.longest, 1.10);
  return 0;
}

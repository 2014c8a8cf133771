#pragma once
// The worker thread run against a fake service, with a recording host whose own
// thread plays the main queue, and what its tests wait for.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "badge_calls.hpp"
#include "hosts/recording/host.hpp"
#include "core/worker.hpp"
#include "support/fake_service.hpp"

namespace tarnwick::finder::worker_fixture {

using namespace std::chrono_literals;
using recording::RecordingHost;
using testing::FakeService;
using testing::ScratchDir;

inline std::vector<std::string> paths_of(const boost::json::value& badges_query) {
  std::vector<std::string> out;
  for (const auto& path : badges_query.at("paths").as_array()) out.emplace_back(path.as_string());
  return out;
}

// How far the worker got through its requests, told by its waiting points, so that a
// test waits for the worker to have handled something rather than for time to pass.
class Progress {
 public:
  void reached(FaultPoint point) {
    {
      std::lock_guard lock(mutex_);
      if (point == FaultPoint::Request) {
        ++started_;
        points_since_start_ = 0;
      } else {
        ++points_since_start_;
      }
    }
    changed_.notify_all();
  }

  // Requests taken up so far (the one being handled included).
  std::size_t started() const {
    std::lock_guard lock(mutex_);
    return started_;
  }

  // Whether the worker has handled `count` requests in all and moved on from the last
  // one: it reached another waiting point after taking it up.
  bool wait_for_handled(std::size_t count, std::chrono::milliseconds timeout = 5s) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout,
                             [&] { return started_ > count || (started_ == count && points_since_start_ > 0); });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::size_t started_ = 0;
  std::size_t points_since_start_ = 0;
};

// Runs the worker thread against a fake service, with a recording host whose own
// thread plays the main queue.
class WorkerTest : public ::testing::Test {
 protected:
  WorkerTest() { service.set_roots({{"v1", "/vaults/one"}, {"v2", "/vaults/two"}}); }

  ~WorkerTest() override {
    if (thread.joinable()) {
      token.cancel();
      thread.join();
    }
  }

  // A cadence fast enough for tests; the roots interval stays out of the way.
  static Timing fast() {
    Timing timing;
    timing.roots_interval = 60s;
    timing.flush_delay = 100ms;
    timing.refresh_delay = 200ms;
    timing.call_timeout = 2s;
    return timing;
  }

  void start(Timing timing = fast(), std::optional<std::string> handoff_value = std::nullopt,
             std::function<void(FaultPoint)> fault = {}) {
    service.write_handoff(dir.file("handoff.json"));
    auto [tx, rx] = RequestChannel::make();
    sender.emplace(tx);
    auto hook = [progress = progress, fault = std::move(fault)](FaultPoint point) {
      progress->reached(point);
      if (fault) fault(point);
    };
    WorkerStart worker_start{handoff_value ? handoff_value : dir.file("handoff.json").string(),
                             roots,
                             std::move(tx),
                             std::move(rx),
                             token,
                             host,
                             timing,
                             std::move(hook)};
    thread = std::thread([start = std::move(worker_start), this]() mutable {
      run_worker_thread(std::move(start));
      ended = true;
    });
  }

  // Started, with the first roots query answered and every vault followed.
  void start_and_settle(Timing timing = fast(), std::function<void(FaultPoint)> fault = {}) {
    start(timing, std::nullopt, std::move(fault));
    const auto expected = service.streams_opened() + 2;
    ASSERT_TRUE(service.wait_for([&] { return service.open_streams() == 2 && service.streams_opened() == expected; }));
  }

  void send(Request request) { ASSERT_TRUE(sender->try_send(std::move(request))); }

  bool wait_for_badge_queries(std::size_t count, std::chrono::milliseconds timeout = 5s) {
    return service.wait_for([&] { return service.queries("fileManager.badges").size() >= count; }, timeout);
  }

  // Whether `identifier` was set on `path` within `timeout`.
  bool wait_for_badge(const std::string& path, const std::string& identifier, std::chrono::milliseconds timeout = 5s) {
    return wait_for_badge_call(*host, path, identifier, timeout);
  }

  // Every path of every badges query so far.
  std::set<std::string> queried_paths() const {
    std::set<std::string> out;
    for (const auto& query : service.queries("fileManager.badges")) {
      for (auto& path : paths_of(query)) out.insert(std::move(path));
    }
    return out;
  }

  // Asks for a path no query has held and waits for the query that holds it: whether
  // that is badges query `count + 1` and holds the marker alone. A query that should
  // not have come would be before it, or, pending when the marker was asked, hold the
  // marker as well: a flush goes at its first path's deadline.
  bool next_query_holds_only(std::size_t count, const std::string& marker) {
    send(Request::Badge{marker});
    if (!service.wait_for([&] { return queried_paths().contains(marker); })) return false;
    const auto queries = service.queries("fileManager.badges");
    return queries.size() == count + 1 && paths_of(queries.back()) == std::vector<std::string>{marker};
  }

  FakeService service;
  ScratchDir dir;
  std::shared_ptr<RecordingHost> host = RecordingHost::create(RecordingHost::MainQueue::Thread);
  SharedRoots roots = std::make_shared<RootsList>();
  remote::CancelToken token;
  std::optional<RequestSender> sender;
  std::shared_ptr<Progress> progress = std::make_shared<Progress>();
  std::atomic<bool> ended{false};
  std::thread thread;
};

}  // namespace tarnwick::finder::worker_fixture

#include "core/worker.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/system/system_error.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/finder.hpp"
#include "worker_fixture.hpp"

namespace tarnwick::finder {
namespace worker_test {

using namespace std::chrono_literals;
using protocol::FileManagerRoot;
using recording::RecordingHost;
using testing::FakeReply;
using testing::FakeService;
using testing::ScratchDir;
using Roots = std::vector<FileManagerRoot>;

using worker_fixture::paths_of;
using worker_fixture::WorkerTest;

TEST(WorkerThread, EndsAtOnceWithoutAHandoffValue) {
  auto [tx, rx] = RequestChannel::make();
  remote::CancelToken token;
  WorkerStart start{std::nullopt, std::make_shared<RootsList>(), tx, std::move(rx), token, nullptr, Timing{}, {}};
  run_worker_thread(std::move(start));  // returns, with the token never cancelled
  EXPECT_FALSE(tx.try_send(Request::Badge{"/x"})) << "the receiver is gone";
}

TEST(WorkerThread, JoinsTheHandoffValueBelowHome) {
  struct Case {
    const char* home;
    const char* value;
    const char* path;
  };
  const Case cases[] = {
      {"/Users/ann", "Library/handoff.json", "/Users/ann/Library/handoff.json"},
      {"/Users/ann", "/etc/handoff.json", "/etc/handoff.json"},
      {"/Users/ann", "~/handoff.json", "/Users/ann/~/handoff.json"},
      {"/Users/ann/", "h.json", "/Users/ann/h.json"},
      {"/", "h.json", "/h.json"},
  };
  for (const auto& c : cases) EXPECT_EQ(join_home(c.home, c.value), c.path) << c.home << " + " << c.value;
}

TEST_F(WorkerTest, StartsWithAnInlineRootsQueryASessionAndOneSubscriptionPerVault) {
  start_and_settle();
  EXPECT_EQ(service.handshakes(), 1u);
  EXPECT_EQ(service.queries("fileManager.roots").size(), 1u);
  EXPECT_EQ(roots->copy(), (Roots{{"v1", "/vaults/one"}, {"v2", "/vaults/two"}}));

  // The client identifier is made once and used everywhere.
  const auto handshake = service.calls_to("/v1/handshake").at(0);
  const std::string client_id(handshake.json.at("clientId").as_string());
  EXPECT_THAT(client_id, ::testing::StartsWith("finder-"));
  EXPECT_EQ(client_id.size(), 7u + 36u);
  for (const auto& stream : service.streams()) EXPECT_EQ(stream.client_id, client_id);
}

TEST_F(WorkerTest, ABadgeBeforeRootsAreKnownIsDroppedAndQueriedAfterThem) {
  service.set_roots({});
  Timing timing = fast();
  timing.roots_interval = 300ms;
  start(timing);
  ASSERT_TRUE(service.wait_for([&] { return service.queries("fileManager.roots").size() == 1; }));

  send(Request::Badge{"/vaults/one/a.md"});
  service.set_roots({{"v1", "/vaults/one"}});
  ASSERT_TRUE(service.wait_for([&] { return !roots->copy().empty(); }));
  // Kept, it would have been put in a flush as the roots arrived.
  EXPECT_TRUE(next_query_holds_only(0, "/vaults/one/marker.md")) << "the early request was not kept";

  service.set_badge("/vaults/one/a.md", "conflict");
  send(Request::Badge{"/vaults/one/a.md"});
  send(Request::Badge{"/elsewhere/b.md"});  // outside every vault
  ASSERT_TRUE(wait_for_badge_queries(2));
  EXPECT_THAT(paths_of(service.queries("fileManager.badges").at(1)), ::testing::ElementsAre("/vaults/one/a.md"));
  EXPECT_TRUE(wait_for_badge("/vaults/one/a.md", "conflict"));
}

TEST_F(WorkerTest, BadgeRequestsAreBatchedAtMostTwoHundredAQuery) {
  Timing timing = fast();
  timing.flush_delay = 1s;  // room for a slow machine to deliver all of them before the first flush
  start_and_settle(timing);

  std::set<std::string> sent;
  for (int i = 0; i < 250; ++i) {
    const std::string path = "/vaults/one/n" + std::to_string(i) + ".md";
    sent.insert(path);
    send(Request::Badge{path});
    send(Request::Badge{path});  // duplicates collapse
  }

  ASSERT_TRUE(wait_for_badge_queries(2));
  EXPECT_TRUE(next_query_holds_only(2, "/vaults/two/marker.md"));
  const auto queries = service.queries("fileManager.badges");
  const auto first = paths_of(queries[0]);
  const auto second = paths_of(queries[1]);
  EXPECT_EQ(first.size(), 200u);
  EXPECT_EQ(second.size(), 50u);
  std::set<std::string> all(first.begin(), first.end());
  all.insert(second.begin(), second.end());
  EXPECT_EQ(all, sent);
}

TEST_F(WorkerTest, ABurstOfChangesRefreshesTheKnownPathsOfThatVaultOnce) {
  start_and_settle();
  send(Request::Badge{"/vaults/one/a.md"});
  send(Request::Badge{"/vaults/one/sub/b.md"});
  send(Request::Badge{"/vaults/two/c.md"});
  ASSERT_TRUE(wait_for_badge_queries(1));
  ASSERT_TRUE(next_query_holds_only(1, "/vaults/two/first-marker.md"));

  const std::size_t handled = progress->started();
  for (std::uint64_t cursor = 1; cursor <= 3; ++cursor) {
    ASSERT_EQ(service.push_frame("v1", testing::frame_text("changes", "v1", cursor)), 1u);
  }
  ASSERT_TRUE(progress->wait_for_handled(handled + 3)) << "one change request per frame";

  ASSERT_TRUE(wait_for_badge_queries(3));
  // A second refresh for the later changes would be due by now, or join the marker.
  EXPECT_TRUE(next_query_holds_only(3, "/vaults/two/second-marker.md"));
  EXPECT_THAT(paths_of(service.queries("fileManager.badges").at(2)),
              ::testing::UnorderedElementsAre("/vaults/one/a.md", "/vaults/one/sub/b.md"));
}

TEST_F(WorkerTest, EndObservingForgetsOnlyDirectChildrenAndAnEmptiedFlushStillQueries) {
  Timing timing = fast();
  timing.flush_delay = 300ms;
  start_and_settle(timing);

  send(Request::Badge{"/vaults/one/d/a.md"});
  send(Request::Badge{"/vaults/one/d/b.md"});
  send(Request::Badge{"/vaults/one/d/sub/c.md"});
  send(Request::EndObserving{"/vaults/one//d/"});
  ASSERT_TRUE(wait_for_badge_queries(1));
  EXPECT_THAT(paths_of(service.queries("fileManager.badges").at(0)), ::testing::ElementsAre("/vaults/one/d/sub/c.md"));

  send(Request::Badge{"/vaults/one/e/x.md"});
  send(Request::EndObserving{"/vaults/one/e"});
  ASSERT_TRUE(wait_for_badge_queries(2));
  EXPECT_TRUE(paths_of(service.queries("fileManager.badges").at(1)).empty());

  // What is still known comes back with the vault's next refresh.
  service.push_frame("v1", testing::frame_text("event", "v1"));
  ASSERT_TRUE(wait_for_badge_queries(3));
  EXPECT_THAT(paths_of(service.queries("fileManager.badges").at(2)), ::testing::ElementsAre("/vaults/one/d/sub/c.md"));
}

TEST_F(WorkerTest, FolderQuestionsAreAnsweredOnce) {
  start_and_settle();
  service.set_folder("/vaults/three", true);
  struct Case {
    const char* path;
    bool vault;
  };
  for (const Case c : {Case{"/vaults/three", true}, Case{"/vaults/none", false}}) {
    std::promise<bool> reply;
    auto answer = reply.get_future();
    send(Request::Folder{c.path, std::move(reply)});
    ASSERT_EQ(answer.wait_for(5s), std::future_status::ready) << c.path;
    EXPECT_EQ(answer.get(), c.vault) << c.path;
  }
  EXPECT_EQ(service.queries("fileManager.folder").size(), 2u);
}

TEST_F(WorkerTest, FolderQuestionWithoutAServiceIsAnsweredFalse) {
  start(fast(), dir.file("missing.json").string());
  std::promise<bool> reply;
  auto answer = reply.get_future();
  send(Request::Folder{"/vaults/one", std::move(reply)});
  ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(answer.get());
  EXPECT_EQ(service.connections(), 0u);
}

TEST_F(WorkerTest, AFailedRootsTaskDropsTheSessionTheRootsAndEverySubscription) {
  auto roots_queries = std::make_shared<std::atomic<int>>(0);
  service.set_query_hook([roots_queries](const boost::json::value& query) -> std::optional<FakeReply> {
    if (query.at("type") == "fileManager.roots" && ++*roots_queries == 2) return FakeReply::error(503, "busy");
    return std::nullopt;
  });
  Timing timing = fast();
  timing.roots_interval = 500ms;
  start_and_settle(timing);
  EXPECT_EQ(service.handshakes(), 1u);

  // The second roots query, on the session, fails.
  ASSERT_TRUE(service.wait_for([&] { return service.open_streams() == 0 && roots->copy().empty(); }));
  EXPECT_EQ(service.streams_opened(), 2u);

  // The next tick sets up a new session inline and follows the vaults again.
  ASSERT_TRUE(service.wait_for([&] { return service.open_streams() == 2; }));
  EXPECT_EQ(service.handshakes(), 2u);
  EXPECT_EQ(roots->copy(), (Roots{{"v1", "/vaults/one"}, {"v2", "/vaults/two"}}));
}

TEST_F(WorkerTest, ASessionFailedForAnotherSessionKeepsTheSession) {
  start_and_settle();
  send(Request::SessionFailed{"session-that-is-not-current", "query: TimedOut"});
  send(Request::Badge{"/vaults/one/a.md"});
  ASSERT_TRUE(wait_for_badge_queries(1));
  EXPECT_EQ(service.handshakes(), 1u);
}

TEST_F(WorkerTest, AStaleSessionIsReplacedOnTheNextQuery) {
  start_and_settle();
  service.forget_sessions();  // the service restarted
  send(Request::Badge{"/vaults/one/a.md"});
  ASSERT_TRUE(wait_for_badge_queries(1));
  // The task's query was refused: the session goes, and the next query, inline, sets
  // up another.
  send(Request::Badge{"/vaults/one/b.md"});
  ASSERT_TRUE(wait_for_badge_queries(2));
  EXPECT_EQ(service.handshakes(), 2u);
  const auto queries = service.calls_to("/v1/query");
  const auto& last = queries.back().json;
  // The refused query's path is owed its badge still: it goes with the next one.
  EXPECT_THAT(paths_of(last.at("query")), ::testing::UnorderedElementsAre("/vaults/one/b.md", "/vaults/one/a.md"));
}

TEST_F(WorkerTest, AMovedRootRestartsOnlyItsOwnSubscription) {
  Timing timing = fast();
  timing.roots_interval = 300ms;
  start_and_settle(timing);
  service.set_roots({{"v1", "/vaults/one"}, {"v2", "/vaults/two-moved"}});

  ASSERT_TRUE(service.wait_for([&] { return service.streams_opened("v2") == 2 && service.open_streams("v2") == 1; }));
  EXPECT_EQ(service.streams_opened("v1"), 1u);
  EXPECT_EQ(service.open_streams("v1"), 1u);
  EXPECT_EQ(roots->copy(), (Roots{{"v1", "/vaults/one"}, {"v2", "/vaults/two-moved"}}));
}

TEST_F(WorkerTest, CancellingEndsTheThreadAndClosesEveryConnection) {
  start_and_settle();
  service.set_query_delay(10s);  // a query task in flight as well
  send(Request::Badge{"/vaults/one/a.md"});
  ASSERT_TRUE(wait_for_badge_queries(1));
  ASSERT_GT(service.open_connections(), 2u);

  token.cancel();
  ASSERT_TRUE(service.wait_for([&] { return ended.load(); }, 5000ms));
  thread.join();
  EXPECT_TRUE(service.wait_for([&] { return service.open_connections() == 0; }));
  EXPECT_FALSE(sender->try_send(Request::Badge{"/vaults/one/b.md"})) << "the receiver is gone";
}

TEST(WorkerTiming, DefaultsAreTheProductCadence) {
  const Timing product;
  EXPECT_EQ(product.roots_interval, 30s);
  EXPECT_EQ(product.flush_delay, 100ms);
  EXPECT_EQ(product.max_paths_per_query, 200u);
  EXPECT_EQ(product.refresh_delay, 500ms);
  EXPECT_EQ(product.call_timeout, 3s);
  EXPECT_EQ(product.restart_delay, 1s);
  EXPECT_EQ(product.restart_delay_max, 30s);
  const ExtensionConfig shipped;  // what every object runs with unless a test says otherwise
  EXPECT_EQ(shipped.timing, product);
}

// When each query of the badges kind reached the service.
std::vector<std::chrono::steady_clock::time_point> badge_query_times(const FakeService& service) {
  std::vector<std::chrono::steady_clock::time_point> out;
  for (const auto& call : service.calls_to("/v1/query")) {
    if (call.json.is_object() && call.json.at("query").at("type") == "fileManager.badges") out.push_back(call.at);
  }
  return out;
}

// Paths that sort in the order they are made.
std::string numbered(std::size_t i) {
  std::string digits = std::to_string(i);
  return "/vaults/one/n" + std::string(6 - std::min<std::size_t>(6, digits.size()), '0') + digits + ".md";
}

// Requests keep coming, each once the worker has handled the one before: a deadline
// that each of them moved would never come while they do. The flush must come one
// flush delay after the first, with the paths asked until then.
TEST_F(WorkerTest, ALaterBadgeDoesNotMoveTheFlushDeadline) {
  Timing timing = fast();
  timing.flush_delay = 300ms;
  start_and_settle(timing);

  const std::size_t handled = progress->started();
  std::vector<std::string> sent;
  const auto first = std::chrono::steady_clock::now();
  const auto give_up = first + 20 * timing.flush_delay;  // reached only by a deadline that moves
  while (service.queries("fileManager.badges").empty() && std::chrono::steady_clock::now() < give_up) {
    sent.push_back(numbered(sent.size()));
    send(Request::Badge{sent.back()});
    ASSERT_TRUE(progress->wait_for_handled(handled + sent.size()));
  }

  ASSERT_FALSE(service.queries("fileManager.badges").empty()) << "the flush never came while badges kept coming";
  const auto flushed = paths_of(service.queries("fileManager.badges").at(0));
  ASSERT_FALSE(flushed.empty());
  ASSERT_LE(flushed.size(), sent.size());
  EXPECT_EQ(flushed.front(), sent.front()) << "the first path asked, with those asked after it until the flush";
  for (const auto& path : flushed) EXPECT_NE(std::ranges::find(sent, path), sent.end()) << path;
  EXPECT_GE(badge_query_times(service).at(0) - first, timing.flush_delay);
}

// As above, for a vault's changes and its refresh.
TEST_F(WorkerTest, ALaterChangeDoesNotMoveTheRefreshDeadline) {
  Timing timing = fast();
  timing.refresh_delay = 300ms;
  start_and_settle(timing);
  send(Request::Badge{"/vaults/one/a.md"});
  ASSERT_TRUE(wait_for_badge_queries(1));

  const std::size_t handled = progress->started();
  std::size_t changes = 0;
  const auto first = std::chrono::steady_clock::now();
  const auto give_up = first + 20 * timing.refresh_delay;  // reached only by a deadline that moves
  while (service.queries("fileManager.badges").size() < 2 && std::chrono::steady_clock::now() < give_up) {
    ASSERT_EQ(service.push_frame("v1", testing::frame_text("changes", "v1", ++changes)), 1u);
    ASSERT_TRUE(progress->wait_for_handled(handled + changes));
  }

  ASSERT_GE(service.queries("fileManager.badges").size(), 2u) << "the refresh never came while changes kept coming";
  EXPECT_THAT(paths_of(service.queries("fileManager.badges").at(1)), ::testing::ElementsAre("/vaults/one/a.md"));
  EXPECT_GE(badge_query_times(service).at(1) - first, timing.refresh_delay + timing.flush_delay);
}

TEST_F(WorkerTest, PathsLeftOverFromAFullQueryGoOneFlushDelayLater) {
  Timing timing = fast();
  timing.flush_delay = 500ms;
  start_and_settle(timing);
  for (int i = 0; i < 250; ++i) send(Request::Badge{"/vaults/one/n" + std::to_string(i) + ".md"});

  ASSERT_TRUE(wait_for_badge_queries(2));
  const auto times = badge_query_times(service);
  EXPECT_GE(times.at(1) - times.at(0), 450ms);
}

// Throws `error` the first `times` times the worker reaches `point`, and counts every
// time it does, and every run time the worker was given.
// `spared`, when set, is the one time among the first `times` that does not throw.
struct FailAt {
  FaultPoint point;
  int times;
  std::function<void()> error;
  int spared = -1;
  std::shared_ptr<std::atomic<int>> reached = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> runs = std::make_shared<std::atomic<int>>(0);

  std::function<void(FaultPoint)> hook() const {
    return [self = *this](FaultPoint at) {
      if (at == FaultPoint::RunTime) ++*self.runs;
      if (at != self.point) return;
      const int time = self.reached->fetch_add(1);
      if (time < self.times && time != self.spared) self.error();
    };
  }
};

struct SupervisionCase {
  const char* name;
  FaultPoint point;
  int times;
  std::function<void()> error;
  int rebuilds;     // of the run time: only when the run time itself fails, or keeps failing
  int spared = -1;  // as in FailAt
};
void PrintTo(const SupervisionCase& c, std::ostream* out) { *out << c.name; }

class WorkerSupervisionTest : public WorkerTest, public ::testing::WithParamInterface<SupervisionCase> {
 protected:
  static Timing supervised() {
    Timing timing = fast();
    timing.roots_interval = 200ms;  // a failed roots query is soon asked again
    timing.flush_delay = 20ms;
    timing.restart_delay = 50ms;
    timing.restart_delay_max = 400ms;
    return timing;
  }

  // Asks for the badge until it is set: a request that met the failure may be lost,
  // the next one must be answered.
  bool badge_eventually(const std::string& path, const std::string& identifier) {
    for (int attempt = 0; attempt < 20; ++attempt) {
      send(Request::Badge{path});
      if (wait_for_badge(path, identifier, 500ms)) return true;
    }
    return false;
  }
};

TEST_P(WorkerSupervisionTest, AFailureAtAnyWaitingPointLeavesTheWorkerAnswering) {
  const SupervisionCase& c = GetParam();
  service.set_badge("/vaults/one/a.md", "conflict");
  service.set_folder("/vaults/three", true);
  const FailAt fail{c.point, c.times, c.error, c.spared};
  start(supervised(), std::nullopt, fail.hook());

  ASSERT_TRUE(service.wait_for([&] { return service.open_streams() == 2; }, 10s));
  ASSERT_TRUE(badge_eventually("/vaults/one/a.md", "conflict"));
  std::promise<bool> reply;
  auto answer = reply.get_future();
  send(Request::Folder{"/vaults/three", std::move(reply)});
  ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(answer.get());

  EXPECT_GE(fail.reached->load(), c.times) << "the failure happened";
  EXPECT_EQ(fail.runs->load(), 1 + c.rebuilds);
  EXPECT_FALSE(ended.load());
  token.cancel();
  EXPECT_TRUE(service.wait_for([&] { return ended.load(); }, 1s)) << "release still ends the thread at once";
}

void out_of_memory() { throw std::bad_alloc(); }
void too_long() { throw std::length_error("basic_string::_M_create"); }
void system_failure() { throw boost::system::system_error(make_error_code(boost::system::errc::io_error)); }
void anything() { throw 42; }

INSTANTIATE_TEST_SUITE_P(
    EveryPoint, WorkerSupervisionTest,
    ::testing::Values(SupervisionCase{"Wait", FaultPoint::Wait, 1, out_of_memory, 0},
                      SupervisionCase{"Request", FaultPoint::Request, 1, too_long, 0},
                      SupervisionCase{"Deadline", FaultPoint::Deadline, 1, system_failure, 0},
                      SupervisionCase{"InlineQuery", FaultPoint::InlineQuery, 1, out_of_memory, 0},
                      SupervisionCase{"QueryTask", FaultPoint::QueryTask, 1, anything, 0},
                      SupervisionCase{"RunTime", FaultPoint::RunTime, 1, system_failure, 1},
                      SupervisionCase{"RunTimeAgainAndAgain", FaultPoint::RunTime, 3, anything, 3},
                      // 16 failed passes in a row rebuild the run time: twice for 40
                      SupervisionCase{"WaitPassAfterPass", FaultPoint::Wait, 40, out_of_memory, 2},
                      SupervisionCase{"WaitSixteenPasses", FaultPoint::Wait, 16, out_of_memory, 1},
                      SupervisionCase{"WaitFifteenPasses", FaultPoint::Wait, 15, out_of_memory, 0},
                      // a good pass between two runs of 15 starts the count again
                      SupervisionCase{"WaitFifteenAGoodPassFifteen", FaultPoint::Wait, 31, out_of_memory, 0, 15}),
    [](const ::testing::TestParamInfo<SupervisionCase>& info) { return std::string(info.param.name); });

// The delays the worker said it waits before each restart, in milliseconds.
std::vector<long> restart_delays(const RecordingHost& host) {
  static constexpr std::string_view kSaid = "the worker's run time failed; it restarts in ";
  std::vector<long> out;
  for (const auto& call : host.calls_named("log")) {
    const std::string_view message = call.at("message").as_string();
    if (message.starts_with(kSaid)) out.push_back(std::stol(std::string(message.substr(kSaid.size()))));
  }
  return out;
}

struct RestartCase {
  const char* name;
  std::chrono::milliseconds run;  // how long each failing run time lasts
  std::vector<long> delays;
};
void PrintTo(const RestartCase& c, std::ostream* out) { *out << c.name; }

class WorkerRestartTest : public WorkerTest, public ::testing::WithParamInterface<RestartCase> {};

// The delay doubles after each failure in a row, up to its cap; a run time that lasted
// as long as the cap starts it again from the first delay.
TEST_P(WorkerRestartTest, TheDelayDoublesUpToItsCapAndStartsAgainAfterALongRun) {
  const RestartCase& c = GetParam();
  Timing timing = fast();
  timing.restart_delay = 50ms;
  timing.restart_delay_max = 150ms;
  auto times = std::make_shared<std::vector<std::chrono::steady_clock::time_point>>();
  auto lock = std::make_shared<std::mutex>();
  start_and_settle(timing, [times, lock, run = c.run](FaultPoint point) {
    if (point != FaultPoint::RunTime) return;
    std::unique_lock guard(*lock);
    times->push_back(std::chrono::steady_clock::now());
    if (times->size() > 4) return;
    guard.unlock();
    std::this_thread::sleep_for(run);  // the run time's life, then its failure
    throw std::runtime_error("run time failed");
  });

  EXPECT_EQ(restart_delays(*host), c.delays);
  std::lock_guard guard(*lock);
  ASSERT_EQ(times->size(), 5u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_GE((*times)[i + 1] - (*times)[i], c.run + std::chrono::milliseconds(c.delays[i])) << "restart " << i + 1;
  }
}

INSTANTIATE_TEST_SUITE_P(Runs, WorkerRestartTest,
                         ::testing::Values(RestartCase{"FailingAtOnce", 0ms, {50, 100, 150, 150}},
                                           RestartCase{"FailingBeforeTheCap", 75ms, {50, 100, 150, 150}},
                                           RestartCase{"FailingAfterRunsAsLongAsTheCap", 175ms, {50, 50, 50, 50}}),
                         [](const ::testing::TestParamInfo<RestartCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(WorkerTest, CancellingEndsTheWaitBeforeARestart) {
  Timing timing = fast();
  timing.restart_delay = 30s;
  auto reached = std::make_shared<std::atomic<int>>(0);
  start(timing, std::nullopt, [reached](FaultPoint point) {
    if (point != FaultPoint::RunTime) return;
    ++*reached;
    throw std::runtime_error("run time failed");
  });
  ASSERT_TRUE(service.wait_for([&] { return reached->load() == 1; }));
  token.cancel();
  EXPECT_TRUE(service.wait_for([&] { return ended.load(); }, 1s));
  EXPECT_EQ(reached->load(), 1);
}

// --- Nothing Finder asked for is lost while roots are unknown ---

TEST_F(WorkerTest, ARequestMadeBeforeTheServiceIsUpIsAnsweredWhenRootsArrive) {
  service.set_badge("/vaults/one/a.md", "conflict");
  Timing timing = fast();
  timing.roots_interval = 200ms;
  start(timing, dir.file("later.json").string());  // the application is not running yet
  send(Request::Badge{"/vaults/one/a.md"});
  send(Request::Badge{"/elsewhere/b.md"});

  service.write_handoff(dir.file("later.json"));
  EXPECT_TRUE(wait_for_badge("/vaults/one/a.md", "conflict")) << "asked once, answered once roots are known";
  EXPECT_EQ(queried_paths(), (std::set<std::string>{"/vaults/one/a.md"})) << "outside every vault: never queried";
}

TEST_F(WorkerTest, ARequestMadeWhileTheLastRootsQueryFailedIsAnsweredWhenRootsReturn) {
  service.set_badge("/vaults/one/a.md", "conflict");
  Timing timing = fast();
  timing.roots_interval = 300ms;
  start_and_settle(timing);
  service.fail_next_queries(1);  // the next roots query, on the session
  ASSERT_TRUE(service.wait_for([&] { return roots->copy().empty(); }));

  send(Request::Badge{"/vaults/one/a.md"});
  EXPECT_TRUE(wait_for_badge("/vaults/one/a.md", "conflict"));
}

// Finder no longer shows the folder: what it asked there before the roots were known
// is not asked for when they are.
TEST_F(WorkerTest, EndObservingForgetsThePathsAskedThereBeforeRootsAreKnown) {
  service.set_badge("/vaults/one/b.md", "conflict");
  Timing timing = fast();
  timing.roots_interval = 200ms;
  start(timing, dir.file("later.json").string());
  send(Request::Badge{"/vaults/one/d/a.md"});
  send(Request::Badge{"/vaults/one/b.md"});
  send(Request::EndObserving{"/vaults/one/d"});

  service.write_handoff(dir.file("later.json"));
  ASSERT_TRUE(wait_for_badge("/vaults/one/b.md", "conflict"));
  EXPECT_TRUE(next_query_holds_only(service.queries("fileManager.badges").size(), "/vaults/two/marker.md"));
  EXPECT_EQ(queried_paths(), (std::set<std::string>{"/vaults/one/b.md", "/vaults/two/marker.md"}));
}

TEST_F(WorkerTest, OnlyTheMostRecentPathsAskedBeforeRootsAreKept) {
  Timing timing = fast();
  timing.roots_interval = 200ms;
  timing.flush_delay = 10ms;
  start(timing, dir.file("later.json").string());
  const std::size_t asked = kMaxWaitingPaths + 5;
  for (std::size_t i = 0; i < asked; ++i) send(Request::Badge{"/vaults/one/n" + std::to_string(i) + ".md"});
  send(Request::Badge{"/vaults/one/n7.md"});  // asked again: still one entry

  service.write_handoff(dir.file("later.json"));
  ASSERT_TRUE(service.wait_for([&] { return queried_paths().size() >= kMaxWaitingPaths; }, 30s));
  EXPECT_TRUE(next_query_holds_only(service.queries("fileManager.badges").size(), "/vaults/two/marker.md"));
  auto queried = queried_paths();
  queried.erase("/vaults/two/marker.md");
  EXPECT_EQ(queried.size(), kMaxWaitingPaths);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_FALSE(queried.contains("/vaults/one/n" + std::to_string(i) + ".md")) << i;
  EXPECT_TRUE(queried.contains("/vaults/one/n" + std::to_string(asked - 1) + ".md"));
}

// The application restarted (or reopened the vault): the vault has a new instance,
// and the items on screen show the old one's badges until they are asked again.
TEST_F(WorkerTest, ANewInstanceOfAVaultHasItsItemsAskedAgainOnceItsStreamIsOpen) {
  service.set_badge("/vaults/one/a.md", "conflict");
  Timing timing = fast();
  timing.roots_interval = 300ms;
  start_and_settle(timing);
  send(Request::Badge{"/vaults/one/a.md"});
  send(Request::Badge{"/vaults/two/c.md"});
  ASSERT_TRUE(wait_for_badge("/vaults/one/a.md", "conflict"));

  service.set_badge("/vaults/one/a.md", "unsaved");
  service.set_roots({{"v1-after-restart", "/vaults/one"}, {"v2", "/vaults/two"}});
  ASSERT_TRUE(service.wait_for([&] { return service.open_streams("v1-after-restart") == 1; }));
  EXPECT_TRUE(wait_for_badge("/vaults/one/a.md", "unsaved")) << "no frame was sent: the new instance alone asks";
  const auto last = service.queries("fileManager.badges").back();
  EXPECT_THAT(paths_of(last), ::testing::ElementsAre("/vaults/one/a.md")) << "only the vault that changed";

  // Asked again once: the refresh is done, and the instance's next stream asks nothing.
  const std::size_t asked = service.queries("fileManager.badges").size();
  service.close_streams("v1-after-restart");
  ASSERT_TRUE(service.wait_for([&] {
    return service.streams_opened("v1-after-restart") == 2 && service.open_streams("v1-after-restart") == 1;
  }));
  std::this_thread::sleep_for(2 * fast().refresh_delay);  // a refresh would be asked by now
  EXPECT_TRUE(next_query_holds_only(asked, "/vaults/two/marker.md")) << "the refresh was owed still";
}

// Finder hands over resolved paths; the application reports the root it was given,
// here through a symbolic link. Queries carry the path as Finder gave it.
TEST_F(WorkerTest, ItemsBelowALinkedRootAreBadgedAndRefreshedUnderThePathFinderGave) {
  std::filesystem::create_directories(dir.file("real"));
  std::filesystem::create_directory_symlink(dir.file("real"), dir.file("link"));
  const std::string link = dir.file("link").string();
  const std::string note = std::filesystem::canonical(dir.file("real")).string() + "/a.md";
  service.set_roots({{"v1", link}});
  service.set_badge(note, "conflict");
  start();
  ASSERT_TRUE(service.wait_for([&] { return service.open_streams("v1") == 1; }));

  send(Request::Badge{note});
  ASSERT_TRUE(wait_for_badge(note, "conflict"));
  service.set_badge(note, "unsaved");
  ASSERT_EQ(service.push_frame("v1", testing::frame_text("changes", "v1")), 1u);
  EXPECT_TRUE(wait_for_badge(note, "unsaved")) << "a change under the reported root refreshes the resolved path";
  EXPECT_EQ(queried_paths(), (std::set<std::string>{note}));
}

// --- The application noticed at once ---

TEST_F(WorkerTest, TheApplicationStartingIsNoticedWithoutWaitingForTheRootsRefresh) {
  service.set_badge("/vaults/one/a.md", "conflict");
  start(fast(), dir.file("later.json").string());  // roots every 60 s: only the watch can help
  send(Request::Badge{"/vaults/one/a.md"});

  // The application writes its file the careful way: a temporary file renamed into place.
  const auto written = std::chrono::steady_clock::now();
  service.write_handoff(dir.file("later.json.tmp"));
  std::filesystem::rename(dir.file("later.json.tmp"), dir.file("later.json"));
  ASSERT_TRUE(wait_for_badge("/vaults/one/a.md", "conflict", 3s));
  EXPECT_LT(std::chrono::steady_clock::now() - written, 1500ms);
  EXPECT_EQ(service.handshakes(), 1u);
}

TEST_F(WorkerTest, AnApplicationMovingToAnotherPortIsFollowedAtOnce) {
  start_and_settle();  // roots every 60 s
  FakeService moved;
  moved.set_roots({{"v1", "/vaults/one"}, {"v2", "/vaults/two"}});
  moved.set_badge("/vaults/one/a.md", "unsaved");

  moved.write_handoff(dir.file("handoff.json"));  // rewritten in place
  ASSERT_TRUE(moved.wait_for([&] { return moved.open_streams() == 2; }, 3s));
  send(Request::Badge{"/vaults/one/a.md"});
  EXPECT_TRUE(wait_for_badge("/vaults/one/a.md", "unsaved"));
  EXPECT_EQ(moved.handshakes(), 1u);
}

// Finder names items in the decomposed form (NFD); a service may answer with the
// composed one. The badge goes to the item Finder asked about.
TEST_F(WorkerTest, ABadgeAnsweredInAnotherNormalFormLandsOnThePathFinderAsked) {
  const std::string nfd = "/vaults/one/Cafe\xCC\x81.md";
  const std::string nfc = "/vaults/one/Caf\xC3\xA9.md";
  service.set_query_hook([nfc](const boost::json::value& query) -> std::optional<FakeReply> {
    if (query.at("type") != "fileManager.badges") return std::nullopt;
    return FakeReply::with_result(
        boost::json::object{{"entries", boost::json::array{boost::json::object{{"path", nfc}, {"badge", "unsaved"}}}}});
  });
  start_and_settle();
  send(Request::Badge{nfd});
  EXPECT_TRUE(wait_for_badge(nfd, "unsaved"));
  EXPECT_THAT(paths_of(service.queries("fileManager.badges").at(0)), ::testing::ElementsAre(nfd))
      << "asked as Finder gave it";
}

}  // namespace worker_test
}  // namespace tarnwick::finder

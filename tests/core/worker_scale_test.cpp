// The worker at the scales a busy or hostile service brings: tens of thousands of
// vaults, a flood of new paths, vaults reopened whose first stream is refused.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "worker_fixture.hpp"

namespace tarnwick::finder {
namespace worker_scale_test {

using namespace std::chrono_literals;
using protocol::FileManagerRoot;
using testing::FakeService;
using testing::Reply;
using worker_fixture::paths_of;
using worker_fixture::WorkerTest;

// At most 64 event streams run at once, and streams started together open 10 ms
// apart.
constexpr std::size_t kStreamCap = 64;
constexpr auto kStreamSpacing = 10ms;

std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// 50,000 vaults: a bounded number of streams, Finder answered as for one vault, the
// vaults past the bound refreshed with the roots, and a release that ends at once.
TEST_F(WorkerTest, FiftyThousandVaultsKeepTheWorkerAnsweringWithABoundedNumberOfStreams) {
  constexpr std::size_t kVaults = 50'000;
  std::vector<FileManagerRoot> many;
  many.reserve(kVaults);
  for (std::size_t i = 0; i < kVaults; ++i) many.push_back({"v" + std::to_string(i), "/vaults/n" + std::to_string(i)});
  service.set_roots(many);
  const std::string last = "/vaults/n" + std::to_string(kVaults - 1) + "/a.md";
  service.set_badge(last, "conflict");
  Timing timing = fast();
  timing.roots_interval = 1s;
  start(timing);

  ASSERT_TRUE(service.wait_for([&] { return roots->snapshot()->roots().size() == kVaults; }, 20s));
  ASSERT_TRUE(service.wait_for([&] { return service.open_streams() == kStreamCap; }, 10s));
  send(Request::Badge{last});
  EXPECT_TRUE(wait_for_badge(last, "conflict", 10s));

  // A vault past the bound has no stream: its items are asked again with the roots.
  service.set_badge(last, "unsaved");
  EXPECT_TRUE(wait_for_badge(last, "unsaved", 10s));

  EXPECT_LE(service.streams_opened(), 2 * kStreamCap) << "streams are not opened again and again";
  EXPECT_LT(open_descriptors(), 1000u);
  const auto released = std::chrono::steady_clock::now();
  token.cancel();
  ASSERT_TRUE(service.wait_for([&] { return ended.load(); }, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - released, 2s);
}

// A hundred vaults at once: 64 streams, and no more, each opened 10 ms after the one
// before.
TEST_F(WorkerTest, StreamsStartedTogetherStopAtTheCapAndOpenApart) {
  std::vector<FileManagerRoot> many;
  for (std::size_t i = 0; i < 100; ++i) many.push_back({"v" + std::to_string(i), "/vaults/n" + std::to_string(i)});
  service.set_roots(many);
  start();
  ASSERT_TRUE(service.wait_for([&] { return service.open_streams() >= kStreamCap; }, 10s));
  // Thirty spacings later, none more has been asked for.
  std::this_thread::sleep_for(30 * kStreamSpacing);
  EXPECT_EQ(service.open_streams(), kStreamCap);
  const auto streams = service.streams();
  ASSERT_EQ(streams.size(), kStreamCap);
  const auto [first, last] =
      std::minmax_element(streams.begin(), streams.end(), [](const auto& a, const auto& b) { return a.at < b.at; });
  // The first may have come a little late; the last came no earlier than its place.
  EXPECT_GE(last->at - first->at, static_cast<int>(kStreamCap - 1) * kStreamSpacing - kStreamSpacing);
}

// A followed vault whose root is a symbolic link has its files asked under the
// resolved path: with vaults past the cap, refreshed at every roots reply, those files
// are not among the ones asked again, while a file of a vault past the cap is.
TEST_F(WorkerTest, AFollowedLinkedVaultIsNotAskedAgainWithTheVaultsPastTheCap) {
  std::filesystem::create_directories(dir.file("real"));
  std::filesystem::create_directory_symlink(dir.file("real"), dir.file("link"));
  const std::string note = std::filesystem::canonical(dir.file("real")).string() + "/a.md";
  std::vector<FileManagerRoot> roots{{"v-link", dir.file("link").string()}};
  for (std::size_t i = 0; i < kStreamCap; ++i)
    roots.push_back({"v" + std::to_string(i), "/vaults/n" + std::to_string(i)});
  const std::string past_the_cap = roots.back().root + "/b.md";
  service.set_roots(roots);
  Timing timing = fast();
  timing.roots_interval = 200ms;
  start(timing);
  ASSERT_TRUE(service.wait_for([&] { return service.open_streams("v-link") == 1; }, 10s));
  send(Request::Badge{note});
  send(Request::Badge{past_the_cap});
  ASSERT_TRUE(
      service.wait_for([&] { return queried_paths().contains(note) && queried_paths().contains(past_the_cap); }));

  const std::size_t roots_queries = service.queries("fileManager.roots").size();
  ASSERT_TRUE(service.wait_for([&] { return service.queries("fileManager.roots").size() >= roots_queries + 3; }, 10s));
  std::this_thread::sleep_for(fast().flush_delay * 3);  // the last reply's refresh, if any, is asked
  std::size_t asked_note = 0;
  std::size_t asked_past = 0;
  for (const auto& query : service.queries("fileManager.badges")) {
    for (const auto& path : paths_of(query)) {
      asked_note += path == note ? 1 : 0;
      asked_past += path == past_the_cap ? 1 : 0;
    }
  }
  EXPECT_EQ(asked_note, 1u);
  EXPECT_GE(asked_past, 3u);
}

// A path asked once is answered before the paths asked after it, however many.
TEST_F(WorkerTest, APathAskedOnceGoesBeforeAFloodAskedAfterIt) {
  Timing timing = fast();
  timing.flush_delay = 300ms;
  start_and_settle(timing);
  send(Request::Badge{"/vaults/one/~asked-once.md"});  // sorts after every path of the flood
  for (int i = 0; i < 1000; ++i) send(Request::Badge{"/vaults/one/n" + std::to_string(i) + ".md"});

  ASSERT_TRUE(wait_for_badge_queries(1));
  const auto first = paths_of(service.queries("fileManager.badges").at(0));
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.front(), "/vaults/one/~asked-once.md");
}

// The index of the first badges query from `from` on that asks about `path`, once one
// has (nullopt when none has within `timeout`).
std::optional<std::size_t> query_asking(FakeService& service, const std::string& path, std::size_t from,
                                        std::chrono::milliseconds timeout = 10s) {
  std::optional<std::size_t> found;
  (void)service.wait_for(
      [&] {
        const auto queries = service.queries("fileManager.badges");
        for (std::size_t i = from; i < queries.size() && !found; ++i) {
          if (std::ranges::count(paths_of(queries[i]), path) > 0) found = i;
        }
        return found.has_value();
      },
      timeout);
  return found;
}

// What a person looks at last is asked within the query being sent and the next two,
// however much is due before it: a path new after a burst of 100,000, a path of that
// burst asked again while still due, and a file shown after a change frame made a
// vault's 20,000 known paths due again. (In the order first asked they waited 500,
// 250 and 49 queries.)
enum class Look { NewAfterBurst, AskedAgainWhileDue, ShownAfterRefresh };
class LatestLookTest : public WorkerTest, public ::testing::WithParamInterface<Look> {};

TEST_P(LatestLookTest, IsAskedWithinAFlushOrTwo) {
  const Look look = GetParam();
  Timing timing = fast();
  // The refresh case first lets every known path be asked: quickly, not at the
  // protocol's pace, which the other cases keep.
  if (look == Look::ShownAfterRefresh) timing.flush_delay = 5ms;
  start_and_settle(timing);
  const std::size_t handled = progress->started();
  const std::size_t burst = look == Look::ShownAfterRefresh ? 20'000 : 100'000;
  for (std::size_t i = 0; i < burst; ++i) send(Request::Badge{"/vaults/one/n" + std::to_string(i) + ".md"});
  ASSERT_TRUE(progress->wait_for_handled(handled + burst, 20s));
  std::string looked_at = "/vaults/one/n" + std::to_string(burst / 2) + ".md";
  if (look == Look::NewAfterBurst) looked_at = "/vaults/one/new.md";
  if (look == Look::ShownAfterRefresh) {
    const std::string last = "/vaults/one/n" + std::to_string(burst - 1) + ".md";
    const auto drained = query_asking(service, last, 0, 20s);
    ASSERT_TRUE(drained);
    ASSERT_EQ(service.push_frame("v1", testing::frame_text("changes", "v1")), 1u);
    ASSERT_TRUE(query_asking(service, "/vaults/one/n0.md", *drained + 1)) << "the refresh asks them all again";
  }
  const std::size_t sent_at = service.queries("fileManager.badges").size();
  send(Request::Badge{looked_at});
  const auto asked = query_asking(service, looked_at, sent_at, 60s);
  ASSERT_TRUE(asked);
  EXPECT_LE(*asked, sent_at + 2) << "queries after it was asked: " << *asked - sent_at;
}

INSTANTIATE_TEST_SUITE_P(Burst, LatestLookTest,
                         ::testing::Values(Look::NewAfterBurst, Look::AskedAgainWhileDue, Look::ShownAfterRefresh),
                         [](const auto& info) {
                           switch (info.param) {
                             case Look::NewAfterBurst: return std::string("NewAfterABurstOf100000");
                             case Look::AskedAgainWhileDue: return std::string("AskedAgainWhileDue");
                             case Look::ShownAfterRefresh: return std::string("ShownAfterAVaultOf20000IsRefreshed");
                           }
                           return std::string();
                         });

// The application reopened a vault, and the new instance's first stream was refused:
// its items are still asked again once a stream of it opens.
TEST_F(WorkerTest, ANewInstanceWhoseFirstStreamIsRefusedStillHasItsItemsAskedAgain) {
  service.set_badge("/vaults/one/a.md", "conflict");
  Timing timing = fast();
  timing.roots_interval = 300ms;
  start_and_settle(timing);
  send(Request::Badge{"/vaults/one/a.md"});
  ASSERT_TRUE(wait_for_badge("/vaults/one/a.md", "conflict"));

  service.set_badge("/vaults/one/a.md", "unsaved");
  service.fault_next("/v1/events", 1, Reply::status(503, ""));
  service.set_roots({{"v1-reopened", "/vaults/one"}, {"v2", "/vaults/two"}});
  ASSERT_TRUE(service.wait_for([&] { return service.open_streams("v1-reopened") == 1; }));
  EXPECT_GE(service.streams().size(), 4u) << "the first stream of the new instance was refused";
  EXPECT_TRUE(wait_for_badge("/vaults/one/a.md", "unsaved"));
}

}  // namespace worker_scale_test
}  // namespace tarnwick::finder

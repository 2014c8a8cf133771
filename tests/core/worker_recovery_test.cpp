// The worker after the service went away and came back: the application run again on
// another port, and a service that stopped answering for longer than a call waits.
// What it said before says nothing of now: the paths still shown are asked again.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "worker_fixture.hpp"

namespace tarnwick::finder {
namespace worker_recovery_test {

using namespace std::chrono_literals;
using testing::FakeService;
using worker_fixture::paths_of;
using worker_fixture::WorkerTest;

class WorkerRecoveryTest : public WorkerTest {
 protected:
  // Asks for each path and waits for its badge as the first service says it.
  void show(const std::vector<std::string>& paths, const std::string& badge) {
    for (const auto& path : paths) {
      service.set_badge(path, badge);
      send(Request::Badge{path});
    }
    for (const auto& path : paths) ASSERT_TRUE(wait_for_badge(path, badge)) << path;
  }

  // Every path `other` was asked badges of, and the largest number in one query.
  static std::pair<std::set<std::string>, std::size_t> asked_of(const FakeService& other) {
    std::set<std::string> asked;
    std::size_t most = 0;
    for (const auto& query : other.queries("fileManager.badges")) {
      const auto paths = paths_of(query);
      most = std::max(most, paths.size());
      asked.insert(paths.begin(), paths.end());
    }
    return {asked, most};
  }
};

// The application quits and starts again on another port, its badges changed
// meanwhile: the paths still shown get their badges from the new run, a query's worth
// at a time; a folder no longer shown is not asked.
TEST_F(WorkerRecoveryTest, AfterTheApplicationRestartsThePathsStillShownAreAskedAgain) {
  Timing timing = fast();
  timing.max_paths_per_query = 2;
  start_and_settle(timing);
  const std::vector<std::string> shown = {"/vaults/one/a.md", "/vaults/one/b.md", "/vaults/two/c.md",
                                          "/vaults/two/d.md", "/vaults/two/e.md"};
  show(shown, "conflict");
  show({"/vaults/one/gone/f.md"}, "conflict");
  send(Request::EndObserving{"/vaults/one/gone"});

  FakeService again;
  again.set_roots({{"v1", "/vaults/one"}, {"v2", "/vaults/two"}});
  for (const auto& path : shown) again.set_badge(path, "unsaved");
  service.forget_sessions();
  again.write_handoff(dir.file("handoff.json"));
  send(Request::HandoffChanged{});

  for (const auto& path : shown) EXPECT_TRUE(wait_for_badge(path, "unsaved")) << path;
  const auto [asked, most] = asked_of(again);
  EXPECT_EQ(asked, std::set<std::string>(shown.begin(), shown.end())) << "the paths shown, and only those";
  EXPECT_LE(most, 2u) << "no more in one query than any query holds";
}

// The service stops answering while a folder is shown: the query then made fails, and
// its paths are asked again soon after the service answers (well before the next
// roots refresh), with what it says by then.
TEST_F(WorkerRecoveryTest, AQueryThatFailedIsAskedAgainOnceTheServiceAnswers) {
  Timing timing = fast();
  timing.call_timeout = 300ms;  // the roots refresh stays a minute away
  start_and_settle(timing);
  show({"/vaults/one/a.md"}, "conflict");

  service.set_query_delay(2s);  // past the call's wait: the query fails
  service.set_badge("/vaults/one/b.md", "unsaved");
  send(Request::Badge{"/vaults/one/b.md"});
  ASSERT_TRUE(service.wait_for([&] {
    const auto queries = service.queries("fileManager.badges");
    return std::any_of(queries.begin(), queries.end(), [](const auto& query) {
      return paths_of(query) == std::vector<std::string>{"/vaults/one/b.md"};
    });
  }));
  service.set_badge("/vaults/one/a.md", "unsaved");  // changed while it did not answer
  // The first try of a new session hangs as well; the next one finds it answering.
  service.fault_next("/v1/handshake", 1, testing::Reply::never());
  service.set_query_delay(0ms);

  EXPECT_TRUE(wait_for_badge("/vaults/one/b.md", "unsaved", 10s)) << "the failed query's path";
  EXPECT_TRUE(wait_for_badge("/vaults/one/a.md", "unsaved", 5s)) << "a path answered before the hang";
  EXPECT_EQ(service.calls_to("/v1/handshake").size(), 3u) << "tried again, not at every flush";
}

// A vault that leaves the roots has its items' badges cleared, those of a vault still
// listed stay; listed again, its items are asked again.
TEST_F(WorkerRecoveryTest, AVaultThatLeavesTheRootsLosesItsBadgesUntilItIsBack) {
  Timing timing = fast();
  timing.roots_interval = 300ms;
  start_and_settle(timing);
  service.set_roots({{"v1", "/vaults/one"}, {"v2", "/vaults/two"}, {"v3", "/vaults/two/inner"}});
  show({"/vaults/one/a.md", "/vaults/two/b.md", "/vaults/two/inner/c.md"}, "conflict");

  service.set_roots({{"v1", "/vaults/one"}, {"v3", "/vaults/two/inner"}});
  EXPECT_TRUE(wait_for_badge("/vaults/two/b.md", "", 3s));
  EXPECT_FALSE(wait_for_badge("/vaults/one/a.md", "", 300ms)) << "a vault still listed";
  EXPECT_FALSE(wait_for_badge("/vaults/two/inner/c.md", "", 0ms)) << "in a vault still listed, inside the gone one";

  service.set_badge("/vaults/two/b.md", "unsaved");
  service.set_roots({{"v1", "/vaults/one"}, {"v2", "/vaults/two"}, {"v3", "/vaults/two/inner"}});
  EXPECT_TRUE(wait_for_badge("/vaults/two/b.md", "unsaved", 3s));
}

// A hand-off file caught half-written says nothing of the application: the badges
// stay. The application gone (its file with it, its sessions refused) through a
// roots refresh: no vault is listed, and no badge stays on screen.
TEST_F(WorkerRecoveryTest, TheBadgesOfAnApplicationThatIsGoneAreCleared) {
  Timing timing = fast();
  timing.roots_interval = 300ms;
  start_and_settle(timing);
  show({"/vaults/one/a.md", "/vaults/two/b.md"}, "conflict");

  const std::string whole = service.handoff_text();
  {
    std::ofstream half(dir.file("handoff.json"), std::ios::trunc);
    half << whole.substr(0, whole.size() / 2);
  }
  send(Request::HandoffChanged{});
  EXPECT_FALSE(wait_for_badge("/vaults/one/a.md", "", 1s)) << "a half-written file is no news";

  std::filesystem::remove(dir.file("handoff.json"));
  service.forget_sessions();
  EXPECT_TRUE(wait_for_badge("/vaults/one/a.md", "", 3s));
  EXPECT_TRUE(wait_for_badge("/vaults/two/b.md", "", 3s));
  EXPECT_TRUE(roots->copy().empty());
}

}  // namespace worker_recovery_test
}  // namespace tarnwick::finder

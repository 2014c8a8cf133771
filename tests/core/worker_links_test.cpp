// The worker with vaults the file manager shows through symbolic links: a link to the
// vault's folder, and a link to a folder above it. The service knows the vault by its
// real path only.

#include <chrono>
#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "worker_fixture.hpp"

namespace tarnwick::finder {
namespace worker_links_test {

using namespace std::chrono_literals;
using worker_fixture::WorkerTest;

class WorkerLinksTest : public WorkerTest {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir.file("vaults/notes/sub"));
    real = std::filesystem::canonical(dir.file("vaults/notes")).string();
    std::filesystem::create_directory_symlink(real, dir.file("Notes"));
    std::filesystem::create_directory_symlink(dir.file("vaults"), dir.file("above"));
    service.set_roots({{"v1", real}});
  }

  std::string real;
};

// Items shown through either link are asked at their real path, and the answer lands
// on the path shown; a change in the vault reaches them too. The service is never
// asked about a path it does not know.
TEST_F(WorkerLinksTest, ItemsShownThroughALinkAreBadgedAsAtTheirRealPath) {
  const std::string via_vault = dir.file("Notes").string() + "/a.md";
  const std::string via_above = dir.file("above").string() + "/notes/sub/b.md";
  service.set_badge(real + "/a.md", "conflict");
  service.set_badge(real + "/sub/b.md", "unsaved");
  start();
  ASSERT_TRUE(service.wait_for([&] { return service.open_streams() == 1; }, 3s));

  send(Request::Badge{via_vault});
  send(Request::Badge{via_above});
  EXPECT_TRUE(wait_for_badge(via_vault, "conflict"));
  EXPECT_TRUE(wait_for_badge(via_above, "unsaved"));
  EXPECT_EQ(queried_paths(), (std::set<std::string>{real + "/a.md", real + "/sub/b.md"}));

  service.set_badge(real + "/a.md", "unsaved");
  send(Request::VaultChanged{real});
  EXPECT_TRUE(wait_for_badge(via_vault, "unsaved"));

  // A folder outside every vault, link or not, asks nothing.
  std::filesystem::create_directories(dir.file("elsewhere"));
  send(Request::Badge{dir.file("elsewhere").string() + "/c.md"});
  send(Request::Badge{dir.file("above").string() + "/d.md"});
  EXPECT_TRUE(next_query_holds_only(service.queries("fileManager.badges").size(), real + "/marker.md"));
}

// The vault closed: what was shown through the link loses its badge as well.
TEST_F(WorkerLinksTest, ItemsShownThroughALinkLoseTheirBadgeWithTheVault) {
  Timing timing = fast();
  timing.roots_interval = 300ms;
  const std::string via_vault = dir.file("Notes").string() + "/a.md";
  service.set_badge(real + "/a.md", "conflict");
  start(timing);
  send(Request::Badge{via_vault});
  ASSERT_TRUE(wait_for_badge(via_vault, "conflict"));

  service.set_roots({});
  EXPECT_TRUE(wait_for_badge(via_vault, "", 3s));
}

}  // namespace worker_links_test
}  // namespace tarnwick::finder

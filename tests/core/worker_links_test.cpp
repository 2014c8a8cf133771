// The worker with vaults the file manager shows through symbolic links: a link to the
// vault's folder, and a link to a folder above it. The service knows the vault by its
// real path only.

#include <chrono>
#include <filesystem>
#include <future>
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

  // Started, with the (empty) roots answered.
  void start_and_settle_without_vaults() {
    start();
    ASSERT_TRUE(service.wait_for([&] { return !service.queries("fileManager.roots").empty(); }, 3s));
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

// The vault's folder reached through either link is a vault, as the service says of
// its real path; a folder elsewhere is asked as it is.
TEST_F(WorkerLinksTest, AVaultFolderShownThroughALinkIsAVault) {
  service.set_roots({});
  service.set_folder(real, true);
  std::filesystem::create_directories(dir.file("elsewhere"));
  start_and_settle_without_vaults();
  struct Case {
    std::string path;
    bool vault;
  };
  for (const Case& c : {Case{dir.file("Notes").string(), true}, Case{dir.file("above").string() + "/notes", true},
                        Case{dir.file("elsewhere").string(), false}}) {
    std::promise<bool> reply;
    auto answer = reply.get_future();
    send(Request::Folder{c.path, std::move(reply)});
    ASSERT_EQ(answer.wait_for(5s), std::future_status::ready) << c.path;
    EXPECT_EQ(answer.get(), c.vault) << c.path;
  }
  std::set<std::string> asked;
  for (const auto& query : service.queries("fileManager.folder"))
    asked.insert(std::string(query.at("path").as_string()));
  EXPECT_EQ(asked, (std::set<std::string>{real, std::filesystem::canonical(dir.file("elsewhere")).string()}));
}

}  // namespace worker_links_test
}  // namespace tarnwick::finder

// The context menu's folder question answered by the real worker, which asks a
// scripted service over loopback: on the session it has, or inline, setting one up.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include "extension_fixture.hpp"
#include "core/menu.hpp"
#include "core/worker.hpp"
#include "support/fake_service.hpp"

namespace tarnwick::finder {
namespace menu_worker_test {
using namespace std::chrono_literals;
using fixture::ExtensionTest;
using fixture::folder;
using testing::FakeService;
using testing::ScratchDir;

const MenuItem kOpenFolderItem{"Open with TarnWick", "openFolder:", true};

// Runs the extension with its real worker against the fake service. The handoff file is not
// written here: each test first sets up the service as it needs and then writes the file before
// creating the extension.
class MenuWithRealWorker : public ExtensionTest {
 protected:
  void SetUp() override {
    ExtensionTest::SetUp();
    ExtensionConfig config;
    // A repeated roots query during a test would upset the counts of queries and handshakes
    // checked below.
    config.timing.roots_interval = 60s;  // only the start-up roots query
    config.timing.call_timeout = 2s;
    set_extension_config(std::move(config));
    host->set_info_dictionary(boost::json::object{{"TWHandoffPath", handoff.string()}});
    service.set_roots({{"v1", "/vaults/one"}});
    // This folder is a vault for the service but is not among its roots, so only a question can
    // earn it the item.
    service.set_folder("/vaults/three", true);
  }

  std::optional<Menu> folder_menu(ObjectId id, const std::string& path) {
    host->set_selection(std::vector{folder(path)});
    return menu(id);
  }

  FakeService service;
  ScratchDir dir;
  // Must stay below the scratch directory: members are initialised in the order declared, and this
  // one uses it.
  std::filesystem::path handoff = dir.file("handoff.json");
};

TEST_F(MenuWithRealWorker, AsksOnTheSessionOnlyAboutFoldersOutsideTheKnownRoots) {
  service.write_handoff(handoff);
  const auto id = create();
  // An open stream for the vault shows that the worker has learnt the roots. Asked any earlier,
  // the known root might still lead to a question.
  ASSERT_TRUE(service.wait_for([&] { return service.open_streams("v1") == 1; }));

  EXPECT_EQ(folder_menu(id, "/vaults/one/"), (Menu{"", {kOpenFolderItem}}));
  EXPECT_TRUE(service.queries("fileManager.folder").empty()) << "a known root needs no question";

  EXPECT_EQ(folder_menu(id, "/vaults/three"), (Menu{"", {kOpenFolderItem}}));
  EXPECT_EQ(folder_menu(id, "/vaults/none"), std::nullopt);

  // Two questions in the order asked, and none for "/vaults/one/", whose menu was requested first.
  const auto folders = service.queries("fileManager.folder");
  ASSERT_EQ(folders.size(), 2u);
  EXPECT_EQ(folders[0].at("path"), "/vaults/three");
  EXPECT_EQ(folders[1].at("path"), "/vaults/none");
  EXPECT_EQ(service.handshakes(), 1u) << "both asked on the start-up session";
}

TEST_F(MenuWithRealWorker, WithoutASessionTheQuestionSetsOneUpInline) {
  // The service refuses every handshake at first, so the start-up roots query leaves
  // the worker without a session.
  service.set_handshake_version(2);
  service.write_handoff(handoff);
  const auto id = create();
  ASSERT_TRUE(service.wait_for([&] { return service.handshakes() == 1; }));

  // Still refused, so the question cannot be put and the folder gets no item.
  EXPECT_EQ(folder_menu(id, "/vaults/three"), std::nullopt);
  ASSERT_TRUE(service.wait_for([&] { return service.handshakes() == 2; })) << "the question tries a session itself";
  // Two handshakes were tried, but with both refused no query of any kind went through.
  EXPECT_TRUE(service.queries().empty());

  service.set_handshake_version(1);
  EXPECT_EQ(folder_menu(id, "/vaults/three"), (Menu{"", {kOpenFolderItem}}));
  // One at start-up, one for the refused question and one that succeeded.
  EXPECT_EQ(service.handshakes(), 3u);
  EXPECT_EQ(service.queries("fileManager.folder").size(), 1u);
  EXPECT_TRUE(service.queries("fileManager.roots").empty()) << "the session was made for the question";
}

}  // namespace menu_worker_test
}  // namespace tarnwick::finder

// The context menu and its open actions, through the principal class by selector.

#include "core/menu.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "extension_fixture.hpp"

namespace tarnwick::finder {
namespace menu_test {
using namespace std::chrono_literals;
using fixture::ExtensionTest;
using fixture::file;
using fixture::folder;
using fixture::ScriptedWorker;

// Both items carry the same title, so the selector is what tells a file match from a folder match
// in the comparisons below. The action tests send these same two selectors.
const MenuItem kOpenMarkdownItem{"Open with TarnWick", "openWithTarnWick:", true};
const MenuItem kOpenFolderItem{"Open with TarnWick", "openFolder:", true};

// "é" precomposed, as the service reports a root, and decomposed, as Finder names it.
const std::string kVaultRoot = "/Users/me/Caf\xC3\xA9 Notes";
// This spelling looks the same as the one above but differs in bytes: C3 A9 there, a plain "e"
// followed by CC 81 here. A byte-for-byte comparison of the two would fail, which is why both are
// needed.
const std::string kVaultRootNfd = "/Users/me/Cafe\xCC\x81 Notes";

// The shared setup for the menu and action tests. The worker is scripted: a test sets its roots
// and its folder answer first, then creates the extension, sets a selection and asks for the menu.
class ContextMenu : public ExtensionTest {
 protected:
  void SetUp() override {
    ExtensionTest::SetUp();
    worker->roots = {{"vault-1", kVaultRoot}, {"vault-2", "/Volumes/Ext/Work"}};
  }

  // Picks the folder questions out of the requests the worker recorded, in the order they came.
  // "folder:" is seven characters long, so "folder:/a/notes.md/" gives "/a/notes.md/"; other kinds
  // of request are passed over.
  std::vector<std::string> questions() {
    std::vector<std::string> out;
    for (const auto& request : worker->seen().requests) {
      if (request.starts_with("folder:")) out.push_back(request.substr(7));
    }
    return out;
  }
};

// One selection and what must come of it.
struct MenuCase {
  const char* name;
  // Nullopt means the host reports no selection, which differs from a selection holding no items.
  // Both have a case and neither gives a menu.
  std::optional<std::vector<FileItem>> selection;
  std::optional<MenuItem> item;        // the one item, or no menu
  // Empty means the menu had to be decided without asking the worker at all.
  std::vector<std::string> questions;  // folders the worker was asked about
};

class ContextMenuCases : public ContextMenu, public ::testing::WithParamInterface<MenuCase> {};

// The scripted worker says "no vault" at once to every question.
TEST_P(ContextMenuCases, OffersOneItemForMarkdownFilesOrOneVaultFolder) {
  // With the answer fixed at false, an item can only come from the file extensions or from a root
  // already known. A folder that has to be asked about ends without a menu.
  worker->folder_answer = false;
  const auto id = create_started();
  host->set_selection(GetParam().selection);

  const std::optional<Menu> result = menu(id);
  if (GetParam().item) {
    // The whole menu is compared, so a second item or a menu title would fail too.
    EXPECT_EQ(result, (Menu{"", {*GetParam().item}}));
  } else {
    EXPECT_EQ(result, std::nullopt);
  }
  // Checked whether or not an item came: a known root must give its item without a question, and
  // an unknown folder must have been asked about once, with its path exactly as selected.
  EXPECT_EQ(questions(), GetParam().questions);
}

// Extensions match in any letter case, even with the Kelvin sign (E2 84 AA), which Unicode case
// folding turns into "k". Its literal is split because the "D" after \xAA would otherwise be read
// as part of the hex escape. Roots are stricter: a trailing slash or a decomposed accent still
// matches, but another letter case leads to a question. The folder flag outweighs the extension,
// so the folder "/a/notes.md/" is asked about. Each name becomes part of a test name, so it must
// be unique and purely alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Selections, ContextMenuCases,
    ::testing::Values(
        MenuCase{"MarkdownInEitherCase",
                 std::vector{file("/a/one.md", "md"), file("/b/two.MARKDOWN", "MARKDOWN")},
                 kOpenMarkdownItem,
                 {}},
        MenuCase{"MarkdownAnywhere", std::vector{file("/tmp/x.Md", "Md")}, kOpenMarkdownItem, {}},
        MenuCase{"MarkdownWithAKelvinSign",
                 std::vector{file("/a/k.MAR\xE2\x84\xAA"
                                  "DOWN",
                                  "MAR\xE2\x84\xAA"
                                  "DOWN")},
                 kOpenMarkdownItem,
                 {}},
        MenuCase{"MarkdownAndText", std::vector{file("/a/one.md", "md"), file("/a/two.txt", "txt")}, std::nullopt, {}},
        MenuCase{"TextAndMarkdown", std::vector{file("/a/two.txt", "txt"), file("/a/one.md", "md")}, std::nullopt, {}},
        MenuCase{"NoExtension", std::vector{file("/a/README", std::nullopt)}, std::nullopt, {}},
        MenuCase{"EmptyExtension", std::vector{file("/a/README.", "")}, std::nullopt, {}},
        MenuCase{"MarkdownLookalike", std::vector{file("/a/x.mdx", "mdx")}, std::nullopt, {}},
        MenuCase{"MarkdownFileInsideAVault", std::vector{file(kVaultRoot + "/n.md", "md")}, kOpenMarkdownItem, {}},
        MenuCase{"KnownRootWithTrailingSlash", std::vector{folder(kVaultRoot + "/")}, kOpenFolderItem, {}},
        MenuCase{"KnownRootDecomposed", std::vector{folder(kVaultRootNfd + "/")}, kOpenFolderItem, {}},
        MenuCase{"SecondKnownRoot", std::vector{folder("/Volumes/Ext/Work")}, kOpenFolderItem, {}},
        MenuCase{"KnownRootInOtherCaseIsAsked",
                 std::vector{folder("/volumes/ext/work/")},
                 std::nullopt,
                 {"/volumes/ext/work/"}},
        MenuCase{"FolderInsideAVaultIsAsked",
                 std::vector{folder(kVaultRoot + "/sub/")},
                 std::nullopt,
                 {kVaultRoot + "/sub/"}},
        MenuCase{"FolderNamedLikeMarkdownIsAsked",
                 std::vector{FileItem{"/a/notes.md/", true, "md"}},
                 std::nullopt,
                 {"/a/notes.md/"}},
        MenuCase{"TwoFolders", std::vector{folder(kVaultRoot + "/"), folder("/Volumes/Ext/Work/")}, std::nullopt, {}},
        MenuCase{"FolderAndMarkdown", std::vector{folder(kVaultRoot + "/"), file("/a/one.md", "md")}, std::nullopt, {}},
        MenuCase{"SingleMarkdownWithoutAPath", std::vector{FileItem{std::nullopt, false, "md"}}, std::nullopt, {}},
        MenuCase{"SingleFolderWithoutAPath", std::vector{FileItem{std::nullopt, true, std::nullopt}}, std::nullopt, {}},
        MenuCase{"EmptySelection", std::vector<FileItem>{}, std::nullopt, {}},
        MenuCase{"NoSelection", std::nullopt, std::nullopt, {}}),
    [](const ::testing::TestParamInfo<MenuCase>& info) { return std::string(info.param.name); });

// The selection is a Markdown file, which does get an item in the cases above, so the missing menu
// here can only come from the kind.
TEST_F(ContextMenu, OtherMenuKindsGetNothingWithoutLookingAtTheSelection) {
  const auto id = create_started();
  host->set_selection(std::vector{file("/a/one.md", "md")});
  // Drops the calls made while starting up, so that the final check sees only what the menu
  // requests did.
  host->clear_calls();
  for (const MenuKind kind : {MenuKind::ContextualMenuForContainer, MenuKind::ContextualMenuForSidebar,
                              MenuKind::ToolbarItemMenu, static_cast<MenuKind>(42)}) {
    EXPECT_EQ(menu(id, kind), std::nullopt) << static_cast<int>(kind);
  }
  EXPECT_TRUE(host->calls().empty());
}

// The delay and answer go into the worker's script; the last field says whether the menu may show
// the item.
struct AnswerCase {
  const char* name;
  std::chrono::milliseconds delay;
  bool answer;
  bool item;
};

class ContextMenuWorkerAnswer : public ContextMenu, public ::testing::WithParamInterface<AnswerCase> {};

// The folder lies outside both known roots, so the result depends on the worker's reply and on
// when it arrives.
TEST_P(ContextMenuWorkerAnswer, AnUnknownFolderGetsTheItemOnlyWhenTheWorkerSaysVaultInTime) {
  worker->folder_delay = GetParam().delay;
  worker->folder_answer = GetParam().answer;
  const auto id = create_started();
  host->set_selection(std::vector{folder("/Users/me/Other/")});

  const auto start = std::chrono::steady_clock::now();
  const std::optional<Menu> result = menu(id);
  const auto waited = std::chrono::steady_clock::now() - start;

  if (GetParam().item) {
    EXPECT_EQ(result, (Menu{"", {kOpenFolderItem}}));
  } else {
    EXPECT_EQ(result, std::nullopt);
  }
  // The question is recorded even when its answer comes too late, and it is asked only once.
  EXPECT_EQ(questions(), std::vector<std::string>{"/Users/me/Other/"});
  // Two seconds is far above the expected wait, so a slow machine does not fail the test, while a
  // menu that blocks without a limit does.
  EXPECT_LT(waited, 2s) << "the menu waits for the worker at most about 300 ms";
  // Only a reply slower than the limit makes the menu wait the limit out. The 10 ms allow for
  // small timing differences.
  if (GetParam().delay > kFolderAnswerWait) {
    EXPECT_GE(waited, kFolderAnswerWait - 10ms);
  }
}

// The first two cases lie either side of the wait of about 300 ms. At 400 ms the worker does say
// yes, but the menu has already gone out without the item.
INSTANTIATE_TEST_SUITE_P(Answers, ContextMenuWorkerAnswer,
                         ::testing::Values(AnswerCase{"TrueAfter100ms", 100ms, true, true},
                                           AnswerCase{"TrueAfter400ms", 400ms, true, false},
                                           AnswerCase{"FalseAtOnce", 0ms, false, false}),
                         [](const ::testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.name); });

TEST_F(ContextMenu, AWorkerThatIsGoneMeansNoFolderItem) {
  // This worker body returns at once, so its thread ends without answering anything.
  set_extension_config({.timing = {}, .worker_body = [](WorkerStart) {}});
  const auto id = create();
  // The menu must not be asked for before the thread is gone, or the test could meet a worker that
  // is still ending.
  ASSERT_TRUE(wait_for_worker_threads(0, 5s));
  host->set_selection(std::vector{folder("/Users/me/Other/")});
  EXPECT_EQ(menu(id), std::nullopt);
}

TEST_F(ContextMenu, TheItemTitleIsLocalised) {
  // The literal is split after \xB6 because "f" is a hex digit and would be read as part of the
  // escape.
  host->set_localizations({{"chrome:fileManager.openWith",
                            "Mit TarnWick \xC3\xB6"
                            "ffnen"}});
  const auto id = create_started();
  host->set_selection(std::vector{file("/a/one.md", "md")});
  // Only the title is translated; the selector stays the same, as the action is found by it.
  EXPECT_EQ(menu(id), (Menu{"",
                            {MenuItem{"Mit TarnWick \xC3\xB6"
                                      "ffnen",
                                      "openWithTarnWick:", true}}}));
}

// --- The actions ---

TEST_F(ContextMenu, OpenWithTarnWickOpensEverySelectedItemInOrder) {
  const auto id = create_started();
  host->set_selection(std::vector{file("/a/one.md", "md"), file("/b/Two Words.MARKDOWN", "MARKDOWN")});
  ASSERT_EQ(menu(id), (Menu{"", {kOpenMarkdownItem}}));
  ASSERT_TRUE(host->send(id, "openWithTarnWick:").has_value());
  // One URL for each item, in selection order. The space becomes %20 and the slashes stay.
  EXPECT_EQ(opened_urls(), (std::vector<std::string>{"tarnwick://open-file?path=/a/one.md",
                                                     "tarnwick://open-file?path=/b/Two%20Words.MARKDOWN"}));

  // The selection is read again when the action runs, and not filtered again.
  host->clear_calls();
  host->set_selection(std::vector{file("/c/x.txt", "txt"), FileItem{std::nullopt, false, "md"}, folder("/d/")});
  ASSERT_TRUE(host->send(id, "openWithTarnWick:").has_value());
  // Three items give two URLs: the text file and the folder go through although the menu would not
  // offer them together, and the item without a path is skipped.
  EXPECT_EQ(opened_urls(),
            (std::vector<std::string>{"tarnwick://open-file?path=/c/x.txt", "tarnwick://open-file?path=/d/"}));
}

TEST_F(ContextMenu, OpenFolderOpensTheFirstSelectedItem) {
  const auto id = create_started();
  host->set_selection(std::vector{folder(kVaultRoot + "/")});
  ASSERT_EQ(menu(id), (Menu{"", {kOpenFolderItem}}));
  ASSERT_TRUE(host->send(id, "openFolder:").has_value());
  // The accent is sent as the two bytes of its precomposed form, and the trailing slash is kept.
  EXPECT_EQ(opened_urls(), std::vector<std::string>{"tarnwick://open-folder?path=/Users/me/Caf%C3%A9%20Notes/"});

  host->clear_calls();
  host->set_selection(std::vector{folder("/x/"), folder("/y/")});
  ASSERT_TRUE(host->send(id, "openFolder:").has_value());
  // Unlike the file action, this one ignores the second selected folder.
  EXPECT_EQ(opened_urls(), std::vector<std::string>{"tarnwick://open-folder?path=/x/"});
}

TEST_F(ContextMenu, ActionsWithoutASelectionOrPathOpenNothing) {
  const auto id = create_started();
  // No selection, an empty one, and one whose only item has no path.
  for (const auto& selection : std::vector<std::optional<std::vector<FileItem>>>{
           std::nullopt, std::vector<FileItem>{}, std::vector{FileItem{std::nullopt, true, std::nullopt}}}) {
    host->set_selection(selection);
    // A value here shows that the selector was answered, so opening nothing is a normal outcome
    // and not a failed send.
    ASSERT_TRUE(host->send(id, "openWithTarnWick:").has_value());
    ASSERT_TRUE(host->send(id, "openFolder:").has_value());
  }
  EXPECT_TRUE(opened_urls().empty());
}

}  // namespace menu_test
}  // namespace tarnwick::finder

// The Linux file managers' host, driven as a file manager drives it, with a scripted
// worker in place of the real one and a desktop whose main loop the test runs.

#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../finder/extension_fixture.hpp"
#include "finder/linux/desktop_host.hpp"

namespace tarnwick::finder::desktop_host_test {
using namespace std::chrono_literals;
using desktop::DesktopHost;
using desktop::file_item;
using fixture::ScriptedWorker;

// Tests the file managers' host by calling it directly and checking the requests the scripted
// worker saw, the refreshes and the opened URLs. Work handed to post waits in a locked queue until
// a test calls run, so nothing posted takes effect before then. The fixture starts a host and a
// scripted worker with one vault root, /v, for each test, and requests_after joins the two sides
// by waiting for the worker and then draining the queue. The last two tests need no host: they
// check the hand-off path and the file extension from tables of cases.
class TestDesktop final : public desktop::Desktop {
 public:
  void post(std::function<void()> work) override {
    std::lock_guard lock(mutex);
    queue.push_back(std::move(work));
  }
  void refresh(const std::string& path) override { refreshed.push_back(path); }
  void open_url(const std::string& url) override { opened.push_back(url); }
  void log(LogArea, LogLevel, const std::string&) override {}

  // The main loop: runs what was posted, including what that posts.
  void run() {
    for (;;) {
      std::function<void()> work;
      {
        // The lock covers only taking the item off the queue. The mutex is not recursive, so work
        // that calls post would deadlock if it ran inside this block.
        std::lock_guard lock(mutex);
        if (queue.empty()) return;
        work = std::move(queue.front());
        queue.pop_front();
      }
      work();
    }
  }

  // Guards queue alone; refreshed and opened are written and read without it.
  std::mutex mutex;
  std::deque<std::function<void()>> queue;
  std::vector<std::string> refreshed;
  std::vector<std::string> opened;
};

class DesktopHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TW_HANDOFF_PATH", "/tmp/tw-desktop-host-test/handoff.json", 1);
    // The roots and the worker body have to be in place before start, which is followed by a wait
    // for the worker to come up.
    worker->roots = {{"v-1", "/v"}};
    set_extension_config({.timing = {}, .worker_body = worker->body()});
    ASSERT_TRUE(host->start());
    ASSERT_TRUE(worker->wait([](const ScriptedWorker::Seen& s) { return s.started; }));
  }
  void TearDown() override {
    // Stopping comes first so that the worker threads can reach zero, and the shared configuration
    // is reset only after that wait, ready for the next test.
    host->stop();
    EXPECT_TRUE(wait_for_worker_threads(0, 5s));
    set_extension_config({});
    ::unsetenv("TW_HANDOFF_PATH");
  }

  // Waits until the worker has seen `count` requests and the host has nothing
  // pending, running the main loop meanwhile.
  std::vector<std::string> requests_after(std::size_t count) {
    EXPECT_TRUE(worker->wait([&](const ScriptedWorker::Seen& s) { return s.requests.size() >= count; }));
    // Gives up after 5000 rounds of at least 1 ms, about five seconds, without failing here; the
    // caller's own checks then see whatever was reached.
    for (int i = 0; i < 5000; ++i) {
      desktop->run();
      // Without a badge identifier a test cannot count on pending falling to zero, so one turn of
      // the loop is enough.
      if (host->pending() == 0 || !worker->badge_identifier) break;
      std::this_thread::sleep_for(1ms);
    }
    return worker->seen().requests;
  }

  std::shared_ptr<ScriptedWorker> worker = std::make_shared<ScriptedWorker>();
  std::shared_ptr<TestDesktop> desktop = std::make_shared<TestDesktop>();
  // Built from desktop, so it must stay declared after it: members are initialised in declaration
  // order.
  std::shared_ptr<DesktopHost> host = DesktopHost::create(desktop);
};

TEST_F(DesktopHostTest, AsksOncePerPathAnswersFromWhatWasSetAndRefreshesOnlyOnAChange) {
  worker->badge_identifier = "conflict";
  EXPECT_EQ(host->emblem("/v/a.md"), nullptr);  // not known yet: asked
  EXPECT_EQ(host->emblem("/v/a.md"), nullptr);  // asked already: not again
  EXPECT_EQ(requests_after(1), std::vector<std::string>{"badge:/v/a.md"});
  // The worker's batch ran on the main loop: the file manager is told to ask again.
  EXPECT_EQ(desktop->refreshed, std::vector<std::string>{"/v/a.md"});
  ASSERT_NE(host->emblem("/v/a.md"), nullptr);
  EXPECT_EQ(*host->emblem("/v/a.md"), desktop::kConflictEmblem);
  EXPECT_EQ(host->pending(), 0u);

  host->set_badge_identifier("conflict", "/v/a.md");  // a refresh with the same badge
  EXPECT_EQ(desktop->refreshed.size(), 1u);
  host->set_badge_identifier("", "/v/a.md");  // cleared
  EXPECT_EQ(desktop->refreshed.size(), 2u);
  EXPECT_EQ(host->emblem("/v/a.md"), nullptr);
  EXPECT_EQ(worker->seen().requests.size(), 1u);  // every answer came from what was set
}

TEST_F(DesktopHostTest, AFileOutsideEveryVaultIsNotPending) {
  EXPECT_EQ(host->emblem("/elsewhere/a.md"), nullptr);
  EXPECT_EQ(host->emblem("/v/b.md"), nullptr);
  EXPECT_EQ(host->pending(), 1u);  // the worker never answers the first: it is not counted
}

TEST_F(DesktopHostTest, EndsObservingTheFolderAskedLeastRecentlyPastTheLimit) {
  // The bound is inclusive, so this asks one folder more than the limit: f0 up to f followed by
  // the limit itself.
  for (std::size_t i = 0; i <= desktop::kMaxObservedFolders; ++i) {
    (void)host->emblem("/v/f" + std::to_string(i) + "/a.md");
  }
  // Limit + 1 badge requests and one end request.
  const auto requests = requests_after(desktop::kMaxObservedFolders + 2);
  EXPECT_EQ(requests.back(), "end:/v/f0");
  (void)host->emblem("/v/f1/a.md");  // still kept: not asked again
  (void)host->emblem("/v/f0/a.md");  // forgotten: asked again
  // Two more requests than before: the badge for f0 and the end it causes. Asking f1 just above
  // made it recent although it sent nothing, so f2 is now the oldest.
  EXPECT_EQ(requests_after(desktop::kMaxObservedFolders + 4).back(), "end:/v/f2");
  const auto all = worker->seen().requests;
  EXPECT_EQ(std::count(all.begin(), all.end(), "badge:/v/f0/a.md"), 2);
  EXPECT_EQ(std::count(all.begin(), all.end(), "badge:/v/f1/a.md"), 1);
}

TEST_F(DesktopHostTest, TheMenuActsOnTheFilesItWasBuiltFor) {
  struct Case {
    std::vector<FileItem> selection;
    std::optional<std::string> action;
    std::vector<std::string> opened;
  };
  // One file that is not Markdown is enough to leave the whole selection without a menu. The
  // extension matches in any case, and a space in the path becomes %20 in the URL.
  const Case cases[] = {
      {{file_item("/v/a b.md", false), file_item("/x/C.MARKDOWN", false)},
       "openWithTarnWick:",
       {"tarnwick://open-file?path=/v/a%20b.md", "tarnwick://open-file?path=/x/C.MARKDOWN"}},
      {{file_item("/v/", true)}, "openFolder:", {"tarnwick://open-folder?path=/v/"}},
      {{file_item("/v/notes.txt", false)}, std::nullopt, {}},
      {{file_item("/v/a.md", false), file_item("/v/b.txt", false)}, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    desktop->opened.clear();
    const auto menu = host->menu(c.selection);
    // Fatal on a mismatch, because the action is dereferenced below whenever there is a menu.
    ASSERT_EQ(menu.has_value(), c.action.has_value());
    if (!menu) continue;
    ASSERT_EQ(menu->items.size(), 1u);
    EXPECT_EQ(menu->items[0].action, *c.action);
    EXPECT_EQ(host->selected_items(), std::nullopt);  // no selection outside a call
    host->activate(menu->items[0].action, c.selection);
    EXPECT_EQ(desktop->opened, c.opened);
  }
}

TEST(DesktopHandoffPath, FollowsTheOverrideThenXdgConfigHomeThenHome) {
  struct Case {
    const char* override_path;
    const char* config_home;
    const char* home;
    std::string expected;
  };
  // A null pointer stands for an unset variable. A relative XDG_CONFIG_HOME is passed over for
  // HOME, and with nothing set the path is empty.
  const Case cases[] = {
      {"/t/h.json", "/c", "/h", "/t/h.json"},
      {nullptr, "/c", "/h", "/c/TarnWick/handoff.json"},
      {nullptr, "relative", "/h", "/h/.config/TarnWick/handoff.json"},
      {nullptr, nullptr, "/h", "/h/.config/TarnWick/handoff.json"},
      {nullptr, nullptr, nullptr, ""},
  };
  const char* saved_home = std::getenv("HOME");
  // Copied because the setenv calls below may invalidate the pointer getenv returned; saved_home
  // is afterwards only compared with null.
  const std::string home_value = saved_home != nullptr ? saved_home : "";
  auto set = [](const char* name, const char* value) { value ? ::setenv(name, value, 1) : ::unsetenv(name); };
  for (const Case& c : cases) {
    set("TW_HANDOFF_PATH", c.override_path);
    set("XDG_CONFIG_HOME", c.config_home);
    set("HOME", c.home);
    EXPECT_EQ(desktop::handoff_path(), c.expected);
  }
  ::unsetenv("TW_HANDOFF_PATH");
  ::unsetenv("XDG_CONFIG_HOME");
  set("HOME", saved_home != nullptr ? home_value.c_str() : nullptr);
}

TEST(DesktopFileItem, TakesTheExtensionAsAFileUrlDoes) {
  struct Case {
    std::string path;
    std::optional<std::string> extension;
  };
  // The last dot counts and the case is kept. A leading dot or a dot in a folder's name gives no
  // extension, while a trailing dot gives an empty one, which is not the same as none.
  const Case cases[] = {
      {"/v/a.md", "md"}, {"/v/a.b.MARKDOWN", "MARKDOWN"}, {"/v/.md", std::nullopt}, {"/v.d/readme", std::nullopt},
      {"/v/a.", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(file_item(c.path, false).extension, c.extension) << c.path;
}

}  // namespace tarnwick::finder::desktop_host_test

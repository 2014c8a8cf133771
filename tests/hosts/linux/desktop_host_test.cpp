// The Linux file managers' host, driven as a file manager drives it, with a scripted
// worker in place of the real one and a desktop whose main loop the test runs.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "../../core/extension_fixture.hpp"
#include "hosts/linux/desktop_host.hpp"
#include "support/fake_service.hpp"

namespace tarnwick::finder::desktop_host_test {
using namespace std::chrono_literals;
using desktop::DesktopHost;
using desktop::file_item;
using fixture::ScriptedWorker;

// What the host keeps at most: the answers of 256 folders, and of 200,000 paths over
// all folders.
constexpr std::size_t kObservedFolders = 256;
constexpr std::size_t kKnownPaths = 200'000;

class TestDesktop final : public desktop::Desktop {
 public:
  void post(std::function<void()> work) override {
    std::lock_guard lock(mutex);
    queue.push_back(std::move(work));
  }
  // Timers run by advance(): the clock stands still unless a test moves it.
  void post_after(std::chrono::milliseconds delay, std::function<void()> work) override {
    timers.emplace(clock + delay, std::move(work));
  }
  std::chrono::steady_clock::time_point now() override { return clock; }
  void refresh(const std::string& path) override {
    refreshed.push_back(path);
    refreshed_at.push_back(clock);
  }
  void open_url(const std::string& url) override { opened.push_back(url); }
  void log(LogArea, LogLevel, const std::string& text) override {
    std::lock_guard lock(mutex);
    logged.push_back(text);
  }
  bool folders_first() override { return shows_folders_first; }
  bool asks_whole_folders() override { return whole_folders; }

  // The main loop: runs what was posted, including what that posts.
  void run() {
    for (;;) {
      std::function<void()> work;
      {
        std::lock_guard lock(mutex);
        if (queue.empty()) return;
        work = std::move(queue.front());
        queue.pop_front();
      }
      work();
    }
  }

  // Moves the clock on to `to`, running each timer at its time and the loop after it.
  void advance(std::chrono::steady_clock::time_point to) {
    run();
    while (!timers.empty() && timers.begin()->first <= to) {
      clock = std::max(clock, timers.begin()->first);
      auto work = std::move(timers.begin()->second);
      timers.erase(timers.begin());
      work();
      run();
    }
    clock = std::max(clock, to);
  }

  std::mutex mutex;
  std::deque<std::function<void()>> queue;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> timers;
  std::chrono::steady_clock::time_point clock{std::chrono::hours(1)};
  std::vector<std::string> refreshed;
  std::vector<std::chrono::steady_clock::time_point> refreshed_at;
  std::vector<std::string> opened;
  std::vector<std::string> logged;
  bool shows_folders_first = true;
  bool whole_folders = false;
};

class DesktopHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TW_HANDOFF_PATH", "/tmp/tw-desktop-host-test/handoff.json", 1);
    worker->roots = roots;
    set_extension_config({.timing = {}, .worker_body = worker->body()});
    ASSERT_TRUE(host->start());
    ASSERT_TRUE(worker->wait([](const ScriptedWorker::Seen& s) { return s.started; }));
  }
  void TearDown() override {
    host->stop();
    EXPECT_TRUE(wait_for_worker_threads(0, 5s));
    set_extension_config({});
    ::unsetenv("TW_HANDOFF_PATH");
  }

  // Waits until the worker has seen `count` requests and the host has nothing
  // pending, running the main loop meanwhile.
  std::vector<std::string> requests_after(std::size_t count, std::chrono::milliseconds timeout = 5s) {
    // The host hands paths over on its main loop.
    for (int i = 0; i < 5000 && worker->seen().requests.size() < count; ++i) {
      desktop->run();
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(worker->wait([&](const ScriptedWorker::Seen& s) { return s.requests.size() >= count; }, timeout));
    for (int i = 0; i < 5000; ++i) {
      desktop->run();
      if (host->pending() == 0 || !worker->badge_identifier) break;
      std::this_thread::sleep_for(1ms);
    }
    return worker->seen().requests;
  }

  // Asks about `path` as the file manager does, then answers it as the worker does:
  // only answers to what was asked are kept.
  void ask_then_answer(DesktopHost& asked, const std::string& identifier, const std::string& path) {
    (void)asked.emblem(path);
    asked.set_badge_identifier(identifier, path);
  }
  void ask_then_answer(const std::string& identifier, const std::string& path) {
    ask_then_answer(*host, identifier, path);
  }

  std::vector<protocol::FileManagerRoot> roots = {{"v-1", "/v"}};
  std::shared_ptr<ScriptedWorker> worker = std::make_shared<ScriptedWorker>();
  std::shared_ptr<TestDesktop> desktop = std::make_shared<TestDesktop>();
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

// Answers come one query per 100 ms; the file manager is told to ask again at once
// for a quarter of a second after a quiet time, then in rounds at most half a second
// apart, until half a second has passed without any.
TEST_F(DesktopHostTest, RefreshesGoAtOnceAfterAQuietTimeAndThenInRoundsHalfASecondApart) {
  struct Case {
    const char* what;
    std::vector<int> answered_ms;       // one changed answer at each, from the first
    std::map<int, std::size_t> rounds;  // refreshes at each time
  };
  const std::vector<Case> cases = {
      {"one answer", {0}, {{0, 1}}},
      {"the first three queries' answers", {0, 100, 200}, {{0, 1}, {100, 1}, {200, 1}}},
      {"eleven queries' answers",
       {0, 100, 200, 300, 400, 500, 600, 700, 800, 900, 1000},
       {{0, 1}, {100, 1}, {200, 1}, {700, 4}, {1200, 4}}},
      {"two answers with a quiet time between", {0, 600}, {{0, 1}, {600, 1}}},
      {"a round, then an answer within its pace", {0, 300, 900}, {{0, 1}, {500, 1}, {1000, 1}}},
  };
  int file = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto began = desktop->clock + 10s;
    const std::size_t before = desktop->refreshed.size();
    for (const int at : c.answered_ms) {
      desktop->advance(began + std::chrono::milliseconds(at));
      ask_then_answer("conflict", "/v/paced-" + std::to_string(file++) + ".md");
    }
    if (c.rounds.rbegin()->first > c.answered_ms.back()) {
      EXPECT_GT(host->pending(), 0u) << "a round is held back";
    }
    desktop->advance(desktop->clock + 5s);
    std::map<int, std::size_t> rounds;
    for (std::size_t i = before; i < desktop->refreshed_at.size(); ++i) {
      ++rounds[int(std::chrono::duration_cast<std::chrono::milliseconds>(desktop->refreshed_at[i] - began).count())];
    }
    EXPECT_EQ(rounds, c.rounds);
    EXPECT_EQ(desktop->refreshed.size() - before, c.answered_ms.size()) << "every changed answer, once";
  }
  EXPECT_EQ(host->pending(), 0u);
}

// The list views' column reads the label beside the emblem, from the same answer.
TEST_F(DesktopHostTest, ABadgeCarriesItsLabelBesideItsEmblem) {
  struct Case {
    const char* identifier;
    const char* path;
    std::string_view emblem;
    const char* label;
  };
  const Case cases[] = {
      {"conflict", "/v/c.md", desktop::kConflictEmblem, "Conflict"},
      {"unsaved", "/v/u.md", desktop::kUnsavedEmblem, "Unsaved changes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.identifier);
    ask_then_answer(c.identifier, c.path);
    const desktop::Badge* badge = host->badge(c.path);
    ASSERT_NE(badge, nullptr);
    EXPECT_EQ(badge->emblem, c.emblem);
    EXPECT_EQ(badge->label, c.label);
    EXPECT_EQ(host->emblem(c.path), &badge->emblem);
  }
  host->set_badge_identifier("", "/v/c.md");
  EXPECT_EQ(host->badge("/v/c.md"), nullptr);
}

// A file manager that goes through a whole folder in its order on disk in one turn
// of the main loop: the worker is handed it at the next, as the folder is shown
// (folders first where it shows them first, then by name), with a second folder
// asked after it behind the first.
TEST_F(DesktopHostTest, HandsAFolderAskedWholeToTheWorkerInTheOrderItIsShown) {
  std::vector<std::pair<std::string, bool>> on_disk;  // name, whether a folder
  for (int i = 0; i < 1000; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, i % 100 == 7 ? "n%04d" : "n%04d.md", (i * 7919) % 1000);
    on_disk.emplace_back(name, i % 100 == 7);
  }
  std::size_t seen = 0;
  for (const bool folders_first : {true, false}) {
    SCOPED_TRACE(folders_first ? "folders first" : "folders among files");
    desktop->shows_folders_first = folders_first;
    const std::string folder = folders_first ? "/v/big/" : "/v/big-mixed/";
    std::vector<std::string> expected;
    for (const bool folders : {true, false}) {
      std::vector<std::string> names;
      for (const auto& [name, is_directory] : on_disk) {
        if (is_directory == folders || !folders_first) names.push_back(name);
      }
      std::sort(names.begin(), names.end());
      for (const auto& name : names) expected.push_back("badge:" + folder + name);
      if (!folders_first) break;
    }
    expected.push_back("badge:" + folder + "later/a.md");

    desktop->post([&] {
      for (const auto& [name, is_directory] : on_disk) EXPECT_EQ(host->emblem(folder + name, is_directory), nullptr);
      (void)host->emblem(folder + "later/a.md");
    });
    const auto requests = requests_after(seen + expected.size());
    EXPECT_EQ(std::vector<std::string>(requests.begin() + std::ptrdiff_t(seen), requests.end()), expected);
    seen = requests.size();
  }
}

// A vault on disk, for a file manager that asks about whole folders.
class WholeFolderTest : public DesktopHostTest {
 protected:
  WholeFolderTest() {
    std::filesystem::remove_all(vault);
    std::filesystem::create_directories(vault + "/sub");
    for (const char* name : {"b.md", "a.md", ".hidden.md"}) std::ofstream(vault + "/" + name) << "# note\n";
    roots.push_back({"v-2", vault});
    desktop->whole_folders = true;
  }
  ~WholeFolderTest() override { std::filesystem::remove_all(vault); }
  const std::string vault = (std::filesystem::temp_directory_path() / "tw-desktop-host-whole").string();
};

// The first file asked in a vault's folder brings the folder's listing (but hidden
// files), as it is shown; answers for files the file manager has not asked about yet
// do not make it ask again, and it is answered from them when it asks.
TEST_F(WholeFolderTest, TheFirstFileAskedBringsItsFolderAndOnlyAskedFilesAreRefreshed) {
  worker->badge_identifier = "conflict";
  EXPECT_EQ(host->emblem(vault + "/b.md"), nullptr);
  EXPECT_EQ(host->emblem(vault + "/a.md"), nullptr);  // listed already: not asked again
  const std::vector<std::string> expected{"badge:" + vault + "/sub", "badge:" + vault + "/a.md",
                                          "badge:" + vault + "/b.md"};
  EXPECT_EQ(requests_after(3), expected);
  EXPECT_EQ(desktop->refreshed, (std::vector<std::string>{vault + "/a.md", vault + "/b.md"}));
  ASSERT_NE(host->emblem(vault + "/sub", true), nullptr);
  EXPECT_EQ(*host->emblem(vault + "/sub", true), desktop::kConflictEmblem);
  EXPECT_EQ(desktop->refreshed.size(), 2u) << "the folder was never asked before its answer";
  EXPECT_EQ(worker->seen().requests.size(), 3u);

  // Outside every vault a folder is not listed.
  (void)host->emblem("/elsewhere/x.md");
  EXPECT_EQ(requests_after(4).back(), "badge:/elsewhere/x.md");
}

TEST_F(DesktopHostTest, AFileOutsideEveryVaultIsNotPending) {
  EXPECT_EQ(host->emblem("/elsewhere/a.md"), nullptr);
  EXPECT_EQ(host->emblem("/v/b.md"), nullptr);
  EXPECT_EQ(host->pending(), 1u);  // the worker never answers the first: it is not counted
}

TEST_F(DesktopHostTest, EndsObservingTheFolderAskedLeastRecentlyPastTheLimit) {
  for (std::size_t i = 0; i <= kObservedFolders; ++i) {
    (void)host->emblem("/v/f" + std::to_string(i) + "/a.md");
  }
  const auto requests = requests_after(kObservedFolders + 2);
  EXPECT_EQ(requests.back(), "end:/v/f0");
  (void)host->emblem("/v/f1/a.md");  // still kept: not asked again
  (void)host->emblem("/v/f0/a.md");  // forgotten: asked again
  EXPECT_EQ(requests_after(kObservedFolders + 4).back(), "end:/v/f2");
  const auto all = worker->seen().requests;
  EXPECT_EQ(std::count(all.begin(), all.end(), "badge:/v/f0/a.md"), 2);
  EXPECT_EQ(std::count(all.begin(), all.end(), "badge:/v/f1/a.md"), 1);
}

// Paths of every shape a file manager could hand over, each in a folder of its own,
// with the folder the worker is told to end observing.
struct PathShape {
  std::string path;
  std::string folder;
};
const PathShape kPathShapes[] = {
    {"/v/a.md", "/v"},           {"/top.md", "/"},    {"loose.md", ""}, {"/v/d/", "/v/d"}, {"/v//b.md", "/v/"},
    {"/v/a.md/c.md", "/v/a.md"}, {"/v/é ü.md", "/v"},  // the folder of the first: not ended on its own
};

TEST_F(DesktopHostTest, AnswersEveryShapeOfPathFromItsFolderUntilTheFolderEnds) {
  // Asked once and answered: kept, and answered from then on without asking.
  worker->badge_identifier = "conflict";
  std::vector<std::string> expected_asked;
  std::vector<std::string> expected_refreshes;
  for (const PathShape& shape : kPathShapes) {
    EXPECT_EQ(host->emblem(shape.path), nullptr) << shape.path;
    expected_asked.push_back("badge:" + shape.path);
    expected_refreshes.push_back(shape.path);
  }
  // Handed over together, in the order the folder is shown, which is another test's.
  auto sorted = [](std::vector<std::string> all) {
    std::sort(all.begin(), all.end());
    return all;
  };
  std::sort(expected_asked.begin(), expected_asked.end());
  std::sort(expected_refreshes.begin(), expected_refreshes.end());
  EXPECT_EQ(sorted(requests_after(expected_asked.size())), expected_asked);
  for (const PathShape& shape : kPathShapes) {
    const std::string* emblem = host->emblem(shape.path);
    ASSERT_NE(emblem, nullptr) << shape.path;
    EXPECT_EQ(*emblem, desktop::kConflictEmblem) << shape.path;
  }
  EXPECT_EQ(sorted(desktop->refreshed), expected_refreshes);
  EXPECT_EQ(sorted(worker->seen().requests), expected_asked);
  worker->badge_identifier.reset();

  // As many new folders as are kept end every folder above, oldest first.
  for (std::size_t i = 0; i < kObservedFolders; ++i) {
    (void)host->emblem("/v/f" + std::to_string(i) + "/a.md");
  }
  // The folders in the order they were last asked.
  std::vector<std::string> expected_ends;
  for (const PathShape& shape : kPathShapes) {
    std::erase(expected_ends, "end:" + shape.folder);
    expected_ends.push_back("end:" + shape.folder);
  }
  const auto requests = requests_after(expected_asked.size() + kObservedFolders + expected_ends.size());
  std::vector<std::string> ends;
  std::copy_if(requests.begin(), requests.end(), std::back_inserter(ends),
               [](const std::string& request) { return request.starts_with("end:"); });
  EXPECT_EQ(ends, expected_ends);

  // A late answer for a folder no longer kept is not kept: it would take the place of
  // a folder asked since. Every path is asked again when it is drawn again, and each
  // folder kept anew ends the oldest of the others.
  host->set_badge_identifier("unsaved", kPathShapes[0].path);
  std::vector<std::string> expected_again;
  std::size_t ended = 0;
  for (const PathShape& shape : kPathShapes) {
    EXPECT_EQ(host->emblem(shape.path), nullptr) << shape.path;
    expected_again.push_back("badge:" + shape.path);
    if (&shape == &kPathShapes[0] || shape.folder != kPathShapes[0].folder) {
      expected_again.push_back("end:/v/f" + std::to_string(ended++));
    }
  }
  const auto again = requests_after(requests.size() + expected_again.size());
  EXPECT_EQ(std::vector<std::string>(again.begin() + static_cast<std::ptrdiff_t>(requests.size()), again.end()),
            expected_again);
}

// An answer may list paths that were never asked (a service that invents them): they
// take no place among the folders and paths kept, so a folder the file manager shows
// is still asked, and kept, however many there were.
TEST_F(DesktopHostTest, AnswersForPathsNeverAskedTakeNoPlaceOfTheFoldersAsked) {
  worker->badge_identifier = "conflict";
  (void)host->emblem("/v/shown/a.md");
  ASSERT_EQ(requests_after(1), std::vector<std::string>{"badge:/v/shown/a.md"});
  ASSERT_NE(host->emblem("/v/shown/a.md"), nullptr);

  constexpr std::size_t kInvented = 100'000;
  for (std::size_t i = 0; i < kInvented; ++i) {
    host->set_badge_identifier("conflict", "/v/invented" + std::to_string(i % 1000) + "/n" + std::to_string(i));
  }
  desktop->run();

  ASSERT_NE(host->emblem("/v/shown/a.md"), nullptr) << "the folder shown was ended";
  EXPECT_EQ(host->emblem("/v/next/b.md"), nullptr);
  EXPECT_EQ(requests_after(2), (std::vector<std::string>{"badge:/v/shown/a.md", "badge:/v/next/b.md"}))
      << "a folder opened next is asked, and no folder was ended";
  ASSERT_NE(host->emblem("/v/next/b.md"), nullptr);
  EXPECT_EQ(host->emblem("/v/invented0/n0"), nullptr) << "an invented answer is not kept: it is asked";
  EXPECT_EQ(desktop->refreshed, (std::vector<std::string>{"/v/shown/a.md", "/v/next/b.md"}));
  EXPECT_EQ(requests_after(3).back(), "badge:/v/invented0/n0");  // and its answer run, as the others'
}

TEST_F(DesktopHostTest, AnswersEachPathItsOwnBadgeWhateverTheOrderItIsAskedIn) {
  // Three folders of six files, kept in the order asked: n0, n1, ... in each.
  const std::string folders[] = {"/v/", "/w/", "/v/s/"};
  const std::string identifiers[] = {"conflict", "", "unsaved"};
  std::map<std::string, std::string> identifier_of;
  std::vector<std::string> in_order[std::size(folders)];
  for (std::size_t f = 0; f < std::size(folders); ++f) {
    for (std::size_t i = 0; i < 6; ++i) {
      const std::string path = folders[f] + "n" + std::to_string(i);
      identifier_of[path] = identifiers[(i + f) % std::size(identifiers)];
      ask_then_answer(identifier_of[path], path);
      in_order[f].push_back(path);
    }
  }
  auto both = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  std::vector<std::string> interleaved;  // /v/n0, /w/n0, /v/n1, /w/n1, ...
  for (std::size_t i = 0; i < 6; ++i) interleaved.insert(interleaved.end(), {in_order[0][i], in_order[1][i]});
  const std::vector<std::string> orders[] = {
      both(in_order[0], in_order[0]),              // as kept, twice round
      {in_order[0].rbegin(), in_order[0].rend()},  // backwards
      {in_order[0][3], in_order[0][1], in_order[0][5], in_order[0][3], in_order[0][1], in_order[0][5], in_order[0][3],
       in_order[0][5]},                                                  // another order twice round, then leaving it
      {in_order[0][2], in_order[0][2], in_order[0][3], in_order[0][3]},  // each twice
      interleaved,                                                       // two folders in turn
      {in_order[0][0], in_order[2][1], in_order[0][2], in_order[2][3]},  // a folder and its subfolder in turn
  };
  for (const auto& order : orders) {
    for (const std::string& path : order) {
      const std::string* emblem = host->emblem(path);
      const std::string& identifier = identifier_of[path];
      if (identifier.empty()) {
        EXPECT_EQ(emblem, nullptr) << path;
      } else {
        ASSERT_NE(emblem, nullptr) << path;
        EXPECT_EQ(*emblem, identifier == "conflict" ? desktop::kConflictEmblem : desktop::kUnsavedEmblem) << path;
      }
    }
  }
  EXPECT_EQ(requests_after(identifier_of.size()).size(), identifier_of.size());  // asked once each, no more
}

TEST_F(DesktopHostTest, KeepsTheKnownPathsUnderTheirBoundOverAllFoldersButTheOneBeingAsked) {
  // Asked and answered, one in a thousand with a badge.
  auto answer = [&](const std::string& folder, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
      ask_then_answer(i % 1000 == 0 ? "conflict" : "", folder + "/n" + std::to_string(i));
  };
  // The requests after the first `from`, once there are `count` of them: asking a
  // few hundred thousand paths takes the worker a while.
  auto requests_since = [&](std::size_t from, std::size_t count) {
    const auto all = requests_after(from + count, 120s);
    if (all.size() < from) return std::vector<std::string>{};
    return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
  };
  constexpr std::size_t kFolders = 100;
  static_assert(kKnownPaths % kFolders == 0 && kFolders < kObservedFolders);
  for (std::size_t f = 0; f < kFolders; ++f) answer("/v/f" + std::to_string(f), kKnownPaths / kFolders);
  const std::size_t filled = kKnownPaths;
  (void)host->emblem("/v/g/a.md");  // one path past the bound: the oldest folder ends
  EXPECT_EQ(requests_since(filled, 2), (std::vector<std::string>{"badge:/v/g/a.md", "end:/v/f0"}));
  ASSERT_NE(host->emblem("/v/f1/n0"), nullptr);  // still kept: answered without asking

  // A folder that outgrows the bound alone ends every other and stays whole.
  answer("/v/big", kKnownPaths + 1);
  std::vector<std::string> expected{"badge:/v/g/a.md", "end:/v/f0"};
  for (std::size_t f = 2; f < kFolders; ++f) expected.push_back("end:/v/f" + std::to_string(f));
  expected.emplace_back("end:/v/g");
  expected.emplace_back("end:/v/f1");  // asked after the others
  const std::size_t asked_big = kKnownPaths + 1;
  auto since = requests_since(filled, expected.size() + asked_big);
  std::erase_if(since, [](const std::string& request) { return request.starts_with("badge:/v/big/"); });
  EXPECT_EQ(since, expected);
  ASSERT_NE(host->emblem("/v/big/n0"), nullptr);
  ASSERT_NE(host->emblem("/v/big/n" + std::to_string(kKnownPaths / 1000 * 1000)), nullptr);
  EXPECT_EQ(host->emblem("/v/big/n1"), nullptr);
  const std::size_t before_next = filled + expected.size() + asked_big;
  EXPECT_EQ(worker->seen().requests.size(), before_next);  // every answer came from what was set

  // The next folder asked ends it; its paths are asked again when they are drawn again.
  (void)host->emblem("/v/h/a.md");
  (void)host->emblem("/v/big/n0");
  EXPECT_EQ(requests_since(before_next, 3),
            (std::vector<std::string>{"badge:/v/h/a.md", "end:/v/big", "badge:/v/big/n0"}));
}

// The record a desktop test reads: in the folder it names, this user's alone.
TEST_F(DesktopHostTest, RecordsTheBadgeOfEveryAnsweredPath) {
  const testing::ScratchDir dir;
  const std::string record = dir.file("record.json").string();
  host->stop();
  ::setenv("TW_DESKTOP_RECORD", record.c_str(), 1);
  host = DesktopHost::create(desktop);
  ::unsetenv("TW_DESKTOP_RECORD");
  ASSERT_TRUE(host->start());
  boost::json::object expected;
  for (const PathShape& shape : kPathShapes) {
    const bool badged = &shape != &kPathShapes[1];
    ask_then_answer(badged ? "conflict" : "", shape.path);
    if (badged) expected[shape.path] = "conflict";
  }
  desktop->run();
  std::ifstream in(record);
  std::stringstream text;
  text << in.rdbuf();
  const auto written = boost::json::parse(text.str());
  ASSERT_TRUE(written.is_object());
  EXPECT_EQ(written.at("badges"), boost::json::value(expected)) << text.str();
  struct stat status {};
  ASSERT_EQ(::stat(record.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u) << "whatever the umask: the paths are the user's business";
}

// Where another user could read the record or put a link in its place, it is not
// written, and the log says why.
TEST_F(DesktopHostTest, WritesTheRecordOnlyWhereNoOtherUserCanReachIt) {
  struct Case {
    const char* name;
    std::string (*place)(const testing::ScratchDir&);  // the value of TW_DESKTOP_RECORD
    const char* why;                                   // "" when it is written
    const char* written_at;                            // what is read back, below the folder
  };
  const Case cases[] = {
      {"a shared folder",
       [](const testing::ScratchDir& d) {
         std::filesystem::permissions(d.path(), std::filesystem::perms(01777));
         return d.file("record.json").string();
       },
       "the test record is not written: its folder is not this user's alone", nullptr},
      {"a folder the group may write",
       [](const testing::ScratchDir& d) {
         std::filesystem::permissions(d.path(), std::filesystem::perms(0770));
         return d.file("record.json").string();
       },
       "the test record is not written: its folder is not this user's alone", nullptr},
      {"a relative path", [](const testing::ScratchDir&) { return std::string("record.json"); },
       "the test record is not written: TW_DESKTOP_RECORD is not an absolute path", nullptr},
      {"a link where the record is first written",
       [](const testing::ScratchDir& d) {
         d.write("target", "untouched");
         std::filesystem::create_symlink(d.file("target"), d.file("record.json.tmp"));
         return d.file("record.json").string();
       },
       "", "target"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::ScratchDir dir;
    const std::string cwd = std::filesystem::current_path().string();
    std::filesystem::current_path(dir.path());  // a relative record would land here
    desktop->logged.clear();
    host->stop();
    ::setenv("TW_DESKTOP_RECORD", c.place(dir).c_str(), 1);
    host = DesktopHost::create(desktop);
    ::unsetenv("TW_DESKTOP_RECORD");
    ASSERT_TRUE(host->start());
    ask_then_answer("conflict", "/v/a.md");
    desktop->run();
    std::filesystem::current_path(cwd);

    if (*c.why != '\0') {
      EXPECT_EQ(std::count(desktop->logged.begin(), desktop->logged.end(), c.why), 1);
      EXPECT_FALSE(std::filesystem::exists(dir.file("record.json")));
    } else {
      EXPECT_TRUE(std::filesystem::is_regular_file(dir.file("record.json")));
      std::ifstream in(dir.file(c.written_at));
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "untouched") << "the link was followed";
    }
    std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all);
  }
}

// A relative TW_HANDOFF_PATH is refused before any folder is made for it: the worker
// would read it below the home, the folders would be made below the working folder.
TEST_F(DesktopHostTest, ARelativeHandoffPathIsRefusedAndMakesNoFolder) {
  const testing::ScratchDir dir;
  const std::string cwd = std::filesystem::current_path().string();
  std::filesystem::current_path(dir.path());
  ::setenv("TW_HANDOFF_PATH", "TarnWick/sub/handoff.json", 1);
  desktop->logged.clear();
  const auto value = host->info_string("TWHandoffPath");
  std::filesystem::current_path(cwd);

  EXPECT_EQ(value, std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(dir.file("TarnWick")));
  EXPECT_EQ(desktop->logged,
            std::vector<std::string>{"TW_HANDOFF_PATH is not an absolute path: no hand-off file is read"});
}

TEST_F(DesktopHostTest, TheMenuActsOnTheFilesItWasBuiltFor) {
  struct Case {
    std::vector<FileItem> selection;
    std::optional<std::string> action;
    std::vector<std::string> opened;
  };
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
    ASSERT_EQ(menu.has_value(), c.action.has_value());
    if (!menu) continue;
    ASSERT_EQ(menu->items.size(), 1u);
    EXPECT_EQ(menu->items[0].action, *c.action);
    EXPECT_EQ(host->selected_items(), std::nullopt);  // no selection outside a call
    host->activate(menu->items[0].action, c.selection);
    EXPECT_EQ(desktop->opened, c.opened);
    EXPECT_EQ(host->selected_items(), std::nullopt);  // nor once the item has acted
  }
}

TEST(DesktopHandoffPath, FollowsTheOverrideThenXdgConfigHomeThenHome) {
  struct Case {
    const char* override_path;
    const char* config_home;
    const char* home;
    std::string expected;
  };
  const Case cases[] = {
      {"/t/h.json", "/c", "/h", "/t/h.json"},
      {"t/h.json", "/c", "/h", ""},  // refused, not read against some working folder
      {nullptr, "/c", "/h", "/c/TarnWick/handoff.json"},
      {nullptr, "relative", "/h", "/h/.config/TarnWick/handoff.json"},
      {nullptr, nullptr, "/h", "/h/.config/TarnWick/handoff.json"},
      {nullptr, nullptr, nullptr, ""},
  };
  const char* saved_home = std::getenv("HOME");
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
  const Case cases[] = {
      {"/v/a.md", "md"}, {"/v/a.b.MARKDOWN", "MARKDOWN"}, {"/v/.md", std::nullopt}, {"/v.d/readme", std::nullopt},
      {"/v/a.", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(file_item(c.path, false).extension, c.extension) << c.path;
}

}  // namespace tarnwick::finder::desktop_host_test

// Odd and heavy input from Finder's side, through the principal class by selector,
// with the real worker asking a scripted service: paths that are not text, hold NUL
// bytes or are very long, a burst of a hundred thousand badge requests, the end of
// observation of "/" and of folders never shown, and menus on huge selections.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "real_worker_fixture.hpp"

namespace tarnwick::finder {
namespace finder_input_test {

using namespace std::chrono_literals;
using fixture::RealWorkerTest;
using testing::FakeReply;

using FinderInput = RealWorkerTest;

std::vector<std::string> badge_paths(const boost::json::value& query) {
  std::vector<std::string> out;
  for (const auto& path : query.at("paths").as_array()) out.emplace_back(path.as_string());
  return out;
}

TEST_F(FinderInput, OddPathsAreAnsweredWithoutHarmToTheOthersInTheirBatch) {
  Timing timing = fast();
  timing.flush_delay = 300ms;  // all requests of one round go out in one query
  use_timing(timing);
  const ObjectId id = create_settled();

  struct Case {
    const char* name;
    std::string path;
    bool queried;  // sent to the service, and its answer applied
  };
  const std::string root = kRoot;
  const Case cases[] = {
      {"a NUL byte", root + std::string("/a\0b.md", 7), true},
      {"4096 bytes", root + "/" + std::string(4096 - root.size() - 4, 'n') + ".md", true},
      {"a decomposed letter", root + "/e\xCC\x81t\xC3\xA9.md", true},
      {"invalid UTF-8", root + "/\xFF\xFE.md", false},
      {"a lone surrogate", root + "/\xED\xA0\x80.md", false},
      {"a cut sequence", root + "/caf\xC3.md", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sibling =
        root + "/sibling-" + std::to_string(service.queries("fileManager.badges").size()) + ".md";
    service.set_badge(c.path, "unsaved");
    service.set_badge(sibling, "conflict");
    const std::size_t queries = service.queries("fileManager.badges").size();
    request_badge(id, c.path);
    request_badge(id, sibling);
    ASSERT_TRUE(wait_for_badge(sibling, "conflict")) << "a bad neighbour spoils nothing";
    const auto sent = badge_paths(service.queries("fileManager.badges").at(queries));
    EXPECT_EQ(std::count(sent.begin(), sent.end(), c.path), c.queried ? 1 : 0);
    if (c.queried) {
      EXPECT_TRUE(wait_for_badge(c.path, "unsaved"));
    }

    // The same path as a folder of the menu: asked about only when it can be said.
    const std::size_t folders = service.queries("fileManager.folder").size();
    host->set_selection(std::vector{fixture::folder(c.path)});
    EXPECT_EQ(menu(id), std::nullopt);
    EXPECT_TRUE(service.wait_for(
        [&] { return service.queries("fileManager.folder").size() == folders + (c.queried ? 1 : 0); }));
  }
  // One more query, on the session if it survived every question.
  const std::string last = root + "/last.md";
  service.set_badge(last, "conflict");
  request_badge(id, last);
  EXPECT_TRUE(wait_for_badge(last, "conflict"));
  EXPECT_EQ(service.handshakes(), 1u) << "the session survived every question";
  EXPECT_EQ(service.queries("fileManager.folder").size(), 3u);
  for (const auto& [path, identifier] : badges_set()) EXPECT_FALSE(identifier.empty()) << path;
}

TEST_F(FinderInput, AHundredThousandBadgeRequestsGoOutInBatchesOfAtMostTwoHundredAndAreAllAnswered) {
  Timing timing = fast();
  timing.flush_delay = 5ms;
  timing.roots_interval = 60s;
  // Queries go out every few milliseconds once the burst is handled, and share the
  // worker's thread: under a sanitizer a call can take longer than the usual limit,
  // which is not what this test is about.
  timing.call_timeout = 20s;
  use_timing(timing);

  // Counted as they happen: the records themselves are too many to scan each time.
  struct Seen {
    std::mutex mutex;
    std::set<std::string> queried;
    std::size_t queries = 0;
    std::size_t largest = 0;
    std::atomic<std::size_t> badges{0};
  };
  auto seen = std::make_shared<Seen>();
  service.set_query_hook([seen](const boost::json::value& query) -> std::optional<FakeReply> {
    if (query.at("type") != "fileManager.badges") return std::nullopt;
    const auto paths = badge_paths(query);
    std::lock_guard lock(seen->mutex);
    ++seen->queries;
    seen->largest = std::max(seen->largest, paths.size());
    seen->queried.insert(paths.begin(), paths.end());
    return std::nullopt;  // answered from the table: no badge for any of them
  });
  host->set_listener([seen](const boost::json::object& call) {
    if (call.at("call") == "setBadgeIdentifier") ++seen->badges;
  });
  const ObjectId id = create_settled();

  constexpr std::size_t kCount = 100'000;
  for (std::size_t i = 0; i < kCount; ++i)
    request_badge(id, std::string(kRoot) + "/d" + std::to_string(i % 100) + "/" + std::to_string(i) + ".md");

  EXPECT_TRUE(service.wait_for([&] { return seen->badges.load() == kCount; }, 60s)) << seen->badges.load();
  EXPECT_EQ(service.handshakes(), 1u);
  host->set_listener({});
  // Not while calling the service: its hook takes this lock under the service's own.
  std::lock_guard lock(seen->mutex);
  EXPECT_EQ(seen->queried.size(), kCount);
  EXPECT_LE(seen->largest, 200u);
  EXPECT_GE(seen->queries, kCount / 200);
}

TEST_F(FinderInput, EndingObservationOfRootOrOfUnseenFoldersForgetsNothingElse) {
  const std::string deeper = std::string(kRoot) + "/sub/b.md";  // not a child of the root
  service.set_badge(deeper, "conflict");
  const ObjectId id = create_settled();
  request_badge(id, kNote);
  request_badge(id, deeper);
  ASSERT_TRUE(wait_for_badge(kNote, "conflict"));
  ASSERT_TRUE(wait_for_badge(deeper, "conflict"));

  for (const FileItem& item : {fixture::folder("/"), fixture::folder("//"), fixture::folder("/never/shown"),
                               fixture::folder(std::string(kRoot) + "/nowhere"), fixture::folder(""),
                               fixture::folder("/\xFF\xFE"), FileItem{std::nullopt, true, std::nullopt}}) {
    EXPECT_TRUE(host->send(id, "endObservingDirectoryAtURL:", item).has_value());
  }
  // The note is still known: a change in its vault queries it again.
  service.set_badge(kNote, "unsaved");
  ASSERT_EQ(service.push_frame("v1", testing::frame_text("changes", "v1")), 1u);
  ASSERT_TRUE(wait_for_badge(kNote, "unsaved"));

  // Its own folder's end forgets it: the next change refreshes only what is below.
  const std::size_t queries = service.queries("fileManager.badges").size();
  EXPECT_TRUE(host->send(id, "endObservingDirectoryAtURL:", fixture::folder(kRoot)).has_value());
  ASSERT_EQ(service.push_frame("v1", testing::frame_text("changes", "v1", 2)), 1u);
  ASSERT_TRUE(service.wait_for([&] { return service.queries("fileManager.badges").size() > queries; }));
  boost::json::array expected{boost::json::value(deeper)};
  EXPECT_EQ(service.queries("fileManager.badges").at(queries).at("paths"), expected);
  expect_only_badge_calls();
}

TEST_F(FinderInput, MenusOnTenThousandItemsAnswerAsForFew) {
  const ObjectId id = create_settled();
  constexpr std::size_t kItems = 10'000;
  std::vector<FileItem> notes, folders;
  for (std::size_t i = 0; i < kItems; ++i) {
    notes.push_back(fixture::file("/anywhere/" + std::to_string(i) + ".md", "md"));
    folders.push_back(fixture::folder(std::string(kRoot) + "/f" + std::to_string(i)));
  }
  auto mixed = notes;
  mixed.back() = fixture::file("/anywhere/last.txt", "txt");

  host->set_selection(notes);
  EXPECT_EQ(menu(id), (Menu{"", {MenuItem{"Open with TarnWick", "openWithTarnWick:", true}}}));
  ASSERT_TRUE(host->send(id, "openWithTarnWick:").has_value());
  const auto urls = opened_urls();
  ASSERT_EQ(urls.size(), kItems);
  EXPECT_EQ(urls.front(), "tarnwick://open-file?path=/anywhere/0.md");
  EXPECT_EQ(urls.back(), "tarnwick://open-file?path=/anywhere/9999.md");

  host->set_selection(mixed);
  EXPECT_EQ(menu(id), std::nullopt);
  host->set_selection(folders);
  EXPECT_EQ(menu(id), std::nullopt);
  EXPECT_TRUE(service.queries("fileManager.folder").empty()) << "several folders ask the worker nothing";
}

}  // namespace finder_input_test
}  // namespace tarnwick::finder

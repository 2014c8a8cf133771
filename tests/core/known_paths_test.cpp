#include "core/known_paths.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarnwick::finder {
namespace known_paths_test {

// Every text of up to `length` characters from '/', '.' and 'a'.
std::vector<std::string> all_texts(std::size_t length) {
  std::vector<std::string> out{""};
  for (std::size_t at = 0; at < out.size(); ++at) {
    if (out[at].size() == length) continue;
    for (const char c : {'/', '.', 'a'}) out.push_back(out[at] + c);
  }
  return out;
}

TEST(CanonicalPath, SplitsAsPathsCompare) {
  const struct {
    const char* path;
    const char* canonical;
  } cases[] = {
      {"/a/b", "/a/b"}, {"/a//b/", "/a/b"}, {"/a/./b", "/a/b"}, {"/", "/"},       {"//", "/"},  {"/.", "/"},
      {"", ""},         {".", "."},         {"./a", "./a"},     {"a/./b", "a/b"}, {"a/.", "a"}, {"/a/..", "/a/.."},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical_path(c.path), c.canonical) << c.path;
}

TEST(CanonicalPath, TellsItsOwnCanonicalTextsWithoutBuildingThem) {
  for (const auto& path : all_texts(6)) EXPECT_EQ(is_canonical(path), canonical_path(path) == path) << path;
}

TEST(CanonicalPath, TheParentDropsTheLastComponent) {
  const struct {
    const char* path;
    const char* parent;  // nullptr: none
  } cases[] = {
      {"/a/b", "/a"}, {"/a", "/"}, {"/", nullptr}, {"", nullptr}, {"a", ""}, {"a/b", "a"}, {"./a", "."},
  };
  for (const auto& c : cases) {
    const auto parent = parent_of_canonical(c.path);
    ASSERT_EQ(parent.has_value(), c.parent != nullptr) << c.path;
    if (parent) {
      EXPECT_EQ(*parent, c.parent) << c.path;
    }
  }
  EXPECT_TRUE(shown_in("/a", "/a//b/"));
  EXPECT_FALSE(shown_in("/a", "/a/b/c"));
}

// The next batch of at most `most` due paths, as texts.
std::vector<std::string> take(KnownPaths& known, std::size_t most) {
  const PathBatch batch = known.take_due(most);
  return {batch.begin(), batch.end()};
}

std::vector<std::string> take_all(KnownPaths& known) {
  std::vector<std::string> out;
  while (known.has_due()) {
    const auto batch = known.take_due(3);
    EXPECT_LE(batch.size(), 3u);
    out.insert(out.end(), batch.begin(), batch.end());
  }
  return out;
}

TEST(KnownPaths, DuePathsComeOnceEachInTheOrderFirstAsked) {
  KnownPaths known;
  for (const char* path : {"/v/c", "/v/a", "/v/b", "/v/a", "/v/e", "/v/d", "/v/c"}) known.ask(path, true);
  EXPECT_EQ(known.size(), 5u);
  EXPECT_EQ(take_all(known), (std::vector<std::string>{"/v/c", "/v/a", "/v/b", "/v/e", "/v/d"}));

  // Asked again between two takes: after what is still due.
  for (const char* path : {"/v/e", "/v/a", "/v/c"}) known.ask(path, true);
  EXPECT_EQ(take(known, 1), std::vector<std::string>{"/v/e"});
  known.ask("/v/b", true);
  known.ask("/v/a", true);  // due already: keeps its place
  EXPECT_EQ(take_all(known), (std::vector<std::string>{"/v/a", "/v/c", "/v/b"}));
  EXPECT_EQ(known.size(), 5u);
}

// More paths are asked than the queries take (300 a round, 200 taken); one asked once
// in the middle of a round comes out after every path asked before it, and no more
// than a tenth later than in the order they were asked.
TEST(KnownPaths, APathAskedOnceIsNotHeldBackByAFloodAfterIt) {
  KnownPaths known;
  std::vector<std::string> taken;
  std::size_t taken_in = 0;  // the round whose take held it
  int next = 0;
  for (int round = 1; round <= 30; ++round) {
    for (int i = 0; i < 300; ++i) {
      known.ask("/v/flood/" + std::to_string(next++), true);
      if (round == 4 && i == 150) known.ask("/v/zz-asked-once", true);
    }
    for (auto& path : take(known, 200)) {
      if (path == "/v/zz-asked-once") taken_in = std::size_t(round);
      taken.push_back(std::move(path));
    }
  }
  ASSERT_NE(taken_in, 0u);
  const auto once = std::find(taken.begin(), taken.end(), "/v/zz-asked-once");
  for (int i = 0; i <= 3 * 300 + 150; ++i) {
    const auto before = std::find(taken.begin(), taken.end(), "/v/flood/" + std::to_string(i));
    ASSERT_LT(before, once) << i;
  }
  // In the order asked: 1,051 paths up to it, 200 a round, so the sixth round's take.
  EXPECT_LE(taken_in, 6u * 11 / 10);
}

// What a person looks at last goes out in the next take of 200, however much is due
// before it: a path new after a burst, a path of the burst asked again, and a path of
// a vault whose every known path was made due again.
TEST(KnownPaths, TheLatestLookGoesOutInTheNextTake) {
  enum class Look { NewAfterBurst, AskedAgainWhileDue, ShownAfterRefresh };
  for (const Look look : {Look::NewAfterBurst, Look::AskedAgainWhileDue, Look::ShownAfterRefresh}) {
    KnownPaths known;
    const int burst = look == Look::ShownAfterRefresh ? 20'000 : 100'000;
    for (int i = 0; i < burst; ++i) known.ask("/v/n" + std::to_string(i), true);
    (void)take(known, 200);
    std::string looked_at = "/v/n" + std::to_string(burst / 2);
    if (look == Look::ShownAfterRefresh) {
      while (known.has_due()) (void)take(known, 200);
      known.ask_again_if([](std::string_view, bool) { return true; });
    } else if (look == Look::NewAfterBurst) {
      looked_at = "/v/new";
    }
    known.ask(looked_at, true);
    const auto next = take(known, 200);
    EXPECT_NE(std::ranges::find(next, looked_at), next.end()) << int(look);
    // Taken once: it is not due again further back.
    std::size_t again = 0;
    while (known.has_due()) again += std::size_t(std::ranges::count(take(known, 200), looked_at));
    EXPECT_EQ(again, 0u) << int(look);
  }
}

// Paths asked again and again, more each round than a take holds, never hold back the
// longest due: one asked once is taken within the rounds the order asked gives it, and
// a tenth more.
TEST(KnownPaths, AskingAgainAndAgainHoldsNothingBackForever) {
  KnownPaths known;
  for (int i = 0; i < 1000; ++i) known.ask("/v/old/" + std::to_string(i), true);
  known.ask("/v/asked-once", true);
  int rounds = 0;
  bool taken = false;
  while (!taken && rounds < 100) {
    ++rounds;
    for (int i = 0; i < 500; ++i) known.ask("/v/hot/" + std::to_string((rounds * 500 + i) % 700), true);
    for (const auto& path : take(known, 200)) taken = taken || path == "/v/asked-once";
  }
  EXPECT_TRUE(taken);
  EXPECT_LE(rounds, 6 * 11 / 10) << "1,001 paths before it at 200 a take: the sixth";
}

TEST(KnownPaths, AskingAgainSelectsOnlyWhatIsNotDue) {
  KnownPaths known;
  known.ask("/v/a", true);
  known.ask("/w/b", true);
  known.ask("/v/caf\xC3\xA9", false);
  (void)take_all(known);
  known.ask("/w/b", true);
  std::vector<std::string> offered;
  known.ask_again_if([&](std::string_view path, bool nfc) {
    offered.push_back(std::string(path) + (nfc ? "" : " (not NFC)"));
    return path.starts_with("/v/");
  });
  std::sort(offered.begin(), offered.end());
  EXPECT_EQ(offered, (std::vector<std::string>{"/v/a", "/v/caf\xC3\xA9 (not NFC)"}));
  EXPECT_EQ(take_all(known), (std::vector<std::string>{"/w/b", "/v/a", "/v/caf\xC3\xA9"}));
}

TEST(KnownPaths, ForgettingAFoldersChildrenKeepsEverythingElse) {
  KnownPaths known;
  for (const char* path : {"/v/d/a", "/v/d//b/", "/v/d/sub/c", "/v/e/x", "/v/d", "/v/dd/y"}) known.ask(path, true);
  known.forget_children_of("/v//d/");
  EXPECT_EQ(known.size(), 4u);
  EXPECT_EQ(take_all(known), (std::vector<std::string>{"/v/d/sub/c", "/v/e/x", "/v/d", "/v/dd/y"}));
  known.ask("/v/d/a", true);  // known again: due again
  EXPECT_EQ(take_all(known), std::vector<std::string>{"/v/d/a"});
}

// Many paths, most of them forgotten folder by folder (the store is compacted on the
// way): what is left is still found, due once and in order.
TEST(KnownPaths, ManyPathsSurviveForgettingMostOfThem) {
  KnownPaths known;
  std::set<std::string> kept;
  std::vector<std::string> still_due;  // kept and not taken, in the order asked
  for (int i = 0; i < 20'000; ++i) {
    const std::string path = "/v/f" + std::to_string(i % 50) + "/n" + std::to_string(i);
    known.ask(path, true);
    if (i % 50 < 45) continue;
    kept.insert(path);
    still_due.push_back(path);
  }
  const PathBatch first = known.take_due(100);
  std::erase_if(still_due, [&](const std::string& path) { return std::ranges::find(first, path) != first.end(); });
  for (int folder = 0; folder < 45; ++folder) known.forget_children_of("/v/f" + std::to_string(folder));
  EXPECT_EQ(known.size(), kept.size());
  EXPECT_EQ(take_all(known), still_due);
  for (const auto& path : kept) known.ask(path, true);
  EXPECT_EQ(known.size(), kept.size());
  EXPECT_EQ(take_all(known), std::vector<std::string>(kept.begin(), kept.end()));
}

// A batch holds its own texts: forgetting every path it names (which lets the store
// go) or moving it leaves them as taken.
TEST(KnownPaths, ATakenBatchOutlivesItsPathsBeingForgotten) {
  KnownPaths known;
  for (int i = 0; i < 3000; ++i) known.ask("/v/f/n" + std::to_string(i), true);
  PathBatch batch = known.take_due(200);
  const std::vector<std::string> texts(batch.begin(), batch.end());
  known.forget_children_of("/v/f");
  ASSERT_EQ(known.size(), 0u);
  const PathBatch moved = std::move(batch);
  ASSERT_EQ(moved.size(), 200u);
  EXPECT_EQ(std::vector<std::string>(moved.begin(), moved.end()), texts);
  EXPECT_EQ(moved.paths()[0], "/v/f/n0");
}

// A path forgotten and asked again, over and over (a folder's child as Finder shows
// and hides the folder), with the store just under or at a load at which the table
// must grow (four fifths of its places: 819 of 1024, 1638 of 2048, 3276 of 4096).
// The path takes its old place back each time, so the table is never rebuilt; nor,
// afterwards, for a new path that still fits, as the places taken back were counted.
TEST(KnownPaths, APathForgottenAndAskedAgainTakesItsPlaceBackWithoutARebuild) {
  const struct {
    std::size_t live;
    bool room_for_one_more;
  } cases[] = {{818, true}, {1637, true}, {3276, false}};
  for (const auto& c : cases) {
    KnownPaths known;
    for (std::size_t i = 1; i < c.live; ++i) known.ask("/v/p" + std::to_string(i), true);
    known.ask("/v/c/x", true);
    (void)known.take_due(c.live);
    const std::size_t before = known.table_rebuilds();
    for (int turn = 0; turn < 300; ++turn) {
      known.forget_children_of("/v/c");
      known.ask("/v/c/x", true);
      ASSERT_EQ(take(known, 2), std::vector<std::string>{"/v/c/x"});
    }
    EXPECT_EQ(known.size(), c.live);
    if (c.room_for_one_more) known.ask("/v/new", true);
    EXPECT_EQ(known.table_rebuilds(), before) << c.live << " paths";
    EXPECT_EQ(take_all(known), c.room_for_one_more ? std::vector<std::string>{"/v/new"} : std::vector<std::string>{});
  }
}

}  // namespace known_paths_test
}  // namespace tarnwick::finder

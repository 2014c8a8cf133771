// Vaults, their instance identifiers across moves, badges and sessions.

#include "core/state.hpp"

#include <gtest/gtest.h>

namespace tarnwick::devservice {
namespace state_test {

// Checks the vault list, path helpers, badges, sessions and cursor of the device state. Tests that
// need a State build their own, so instance numbers, sessions and cursors start afresh there.
// Within a test the order of calls matters: set_vaults replaces the whole list, and later
// expectations rest on what earlier calls opened or closed. Trailing slashes are ignored
// throughout, for vault roots as well as for badge paths.
TEST(Paths, StripTrailingSlashesKeepsALoneSlash) {
  EXPECT_EQ(strip_trailing_slashes("/a/b/"), "/a/b");
  EXPECT_EQ(strip_trailing_slashes("/a/b///"), "/a/b");
  EXPECT_EQ(strip_trailing_slashes("/"), "/");
  EXPECT_EQ(strip_trailing_slashes("///"), "/");
  EXPECT_EQ(strip_trailing_slashes(""), "");
}

// "/vault" starts with the text "/v" but is outside it, since the match has to end at a slash or
// at the end of the path. A relative path is not within an absolute root, and case counts.
TEST(Paths, WithinMatchesWholeComponentsOnly) {
  struct Case {
    const char* root;
    const char* path;
    bool within;
  };
  const Case cases[] = {
      {"/v", "/v", true},        {"/v/", "/v", true},     {"/v", "/v/", true},
      {"/v", "/v/a/b.md", true}, {"/v", "/vault", false}, {"/v/a", "/v", false},
      {"/", "/anything", true},  {"/v", "v/a", false},    {"/V", "/v/a", false},
  };
  for (const Case& c : cases) EXPECT_EQ(path_within(c.root, c.path), c.within) << c.root << " " << c.path;
}

// An instance identifier is the vault id plus a number counted per id. set_vaults returns the
// instances that the new list ended.
TEST(VaultList, KeepsTheInstanceOfAnUnchangedVaultAndRenewsAMovedOne) {
  State state("n");
  EXPECT_TRUE(state.set_vaults({{"a", "/va/"}, {"b", "/vb"}}).empty());
  ASSERT_EQ(state.vaults().size(), 2U);
  EXPECT_EQ(state.vaults()[0], (OpenVault{"a", "/va", "a-1"}));
  EXPECT_EQ(state.vaults()[1], (OpenVault{"b", "/vb", "b-1"}));

  // a unchanged (a trailing slash is no move), b moved, c new.
  const auto ended = state.set_vaults({{"a", "/va"}, {"b", "/elsewhere/vb"}, {"c", "/vc"}});
  // Only b-1 ended: a kept its root, and c had no instance before.
  EXPECT_EQ(ended, std::vector<std::string>{"b-1"});
  EXPECT_EQ(state.vaults()[0].instance_id, "a-1");
  EXPECT_EQ(state.vaults()[1].instance_id, "b-2");
  EXPECT_EQ(state.vaults()[2].instance_id, "c-1");

  // Closing a vault ends its instance; opening it again at the same root is a new instance.
  EXPECT_EQ(state.set_vaults({{"b", "/elsewhere/vb"}, {"c", "/vc"}}), std::vector<std::string>{"a-1"});
  EXPECT_TRUE(state.set_vaults({{"a", "/va"}, {"b", "/elsewhere/vb"}, {"c", "/vc"}}).empty());
  // The number goes on from a-1 although a was absent from the list in between. Were the count
  // dropped with the vault, an old a-1 would name the new instance.
  EXPECT_EQ(state.vaults()[0].instance_id, "a-2");

  EXPECT_EQ(state.set_vaults({}), (std::vector<std::string>{"a-2", "b-2", "c-1"}));
  EXPECT_TRUE(state.vaults().empty());
}

TEST(VaultList, FindsTheDeepestVaultAndRootsOnly) {
  State state("n");
  (void)state.set_vaults({{"outer", "/data"}, {"inner", "/data/inner"}});
  ASSERT_NE(state.vault_containing("/data/inner/x.md"), nullptr);
  EXPECT_EQ(state.vault_containing("/data/inner/x.md")->id, "inner");
  // "/data/innerx" shares text with "/data/inner" but no whole component, so the outer vault owns
  // it.
  EXPECT_EQ(state.vault_containing("/data/innerx")->id, "outer");
  EXPECT_EQ(state.vault_containing("/other"), nullptr);
  EXPECT_EQ(state.vault_by_instance("inner-1")->root, "/data/inner");
  EXPECT_EQ(state.vault_by_instance("inner-2"), nullptr);

  EXPECT_TRUE(state.is_vault_root("/data/inner/"));
  EXPECT_TRUE(state.is_vault_root("/data"));
  EXPECT_FALSE(state.is_vault_root("/data/inner/x"));
  EXPECT_FALSE(state.is_vault_root("/dat"));
}

// Nested roots such as "/a" and "/" are accepted. An empty id, a repeated id, a relative root and
// an empty root are refused.
TEST(VaultList, ValidationNamesTheOffendingEntry) {
  EXPECT_TRUE(validate_vaults({{"a", "/a"}, {"b", "/"}}));
  const std::vector<std::vector<VaultSpec>> bad{
      {{"", "/a"}},
      {{"a", "/a"}, {"a", "/b"}},
      {{"a", "relative"}},
      {{"a", ""}},
  };
  for (const auto& vaults : bad) EXPECT_FALSE(validate_vaults(vaults));
}

TEST(Badges, SetClearAndReportTheBadgeBefore) {
  State state("n");
  EXPECT_EQ(state.badge("/v/a.md"), std::nullopt);
  EXPECT_EQ(state.set_badge("/v/a.md", Badge::Conflict), std::nullopt);
  EXPECT_EQ(state.badge("/v/a.md"), Badge::Conflict);
  EXPECT_EQ(state.badge("/v/a.md/"), Badge::Conflict);
  // set_badge returns the badge it replaces; both spellings of the path reach the same entry.
  EXPECT_EQ(state.set_badge("/v/a.md/", Badge::Unsaved), Badge::Conflict);
  EXPECT_EQ(state.set_badge("/v/a.md", std::nullopt), Badge::Unsaved);
  EXPECT_EQ(state.badge("/v/a.md"), std::nullopt);
}

TEST(Badges, StateFileMapsPathsToBadgesOrNull) {
  auto badges = parse_badge_state(R"({"/v/a":"conflict","/v/b":"unsaved","/v/c":null})");
  ASSERT_TRUE(badges) << badges.error();
  ASSERT_EQ(badges->size(), 3U);
  EXPECT_EQ((*badges)[0], (std::pair<std::string, std::optional<Badge>>{"/v/a", Badge::Conflict}));
  EXPECT_EQ((*badges)[1].second, Badge::Unsaved);
  EXPECT_EQ((*badges)[2].second, std::nullopt);

  // A repeated key is refused even when its second value is null, and badge names are
  // case-sensitive.
  for (const char* bad :
       {R"({"/v/a":"Conflict"})", R"({"/v/a":1})", R"(["/v/a"])", R"({"/v/a":"unsaved","/v/a":null})", "not json"}) {
    EXPECT_FALSE(parse_badge_state(bad)) << bad;
  }
}

TEST(Sessions, AreKnownUntilForgottenAndNeverReused) {
  State state("run1");
  const std::string first = state.open_session("client-a");
  const std::string second = state.open_session("client-b");
  EXPECT_NE(first, second);
  ASSERT_NE(state.session_client(first), nullptr);
  EXPECT_EQ(*state.session_client(first), "client-a");
  EXPECT_EQ(state.session_count(), 2U);

  // The result is the number of sessions dropped.
  EXPECT_EQ(state.forget_sessions(), 2U);
  EXPECT_EQ(state.session_client(first), nullptr);
  const std::string third = state.open_session("client-a");
  EXPECT_NE(third, first);
  EXPECT_NE(third, second);

  // Another run (another nonce) never hands out the same identifiers.
  State other("run2");
  EXPECT_NE(other.open_session("client-a"), first);
}

TEST(Cursor, IncreasesFromOne) {
  State state("n");
  EXPECT_EQ(state.next_cursor(), 1U);
  EXPECT_EQ(state.next_cursor(), 2U);
  EXPECT_EQ(state.generation(), "gen-n");
}

}  // namespace state_test
}  // namespace tarnwick::devservice

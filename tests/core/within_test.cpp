#include "core/rules/within.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace tarnwick::finder {
namespace within_test {

struct WithinCase {
  const char* name;
  std::string root;
  std::string path;
  bool expected;
};

class Within : public ::testing::TestWithParam<WithinCase> {};

TEST_P(Within, ContainsOnlyTheRootAndWhatLiesBelowIt) {
  const WithinCase& c = GetParam();
  EXPECT_EQ(within(c.root, c.path), c.expected) << "root \"" << c.root << "\", path \"" << c.path << "\"";
}

// The root normalised once answers as within() does, also for a path normalised by
// its caller, and tells the same folder as within() both ways.
TEST_P(Within, ARootFormAnswersAsWithin) {
  const WithinCase& c = GetParam();
  const RootForm root(c.root);
  EXPECT_EQ(root.holds(c.path), c.expected);
  EXPECT_EQ(root.holds_nfc(to_nfc(c.path)), c.expected);
  EXPECT_EQ(root.is(c.path), within(c.root, c.path) && within(c.path, c.root));
}

// "é" precomposed (U+00E9) and decomposed (e + U+0301); Hangul "가" precomposed and as
// two conjoining jamo.
const std::string kCafeNfc = "/v/caf\xC3\xA9";
const std::string kCafeNfd = "/v/cafe\xCC\x81";

INSTANTIATE_TEST_SUITE_P(
    Paths, Within,
    ::testing::Values(
        WithinCase{"Same", "/a/b", "/a/b", true}, WithinCase{"RootWithTrailingSlash", "/a/b/", "/a/b", true},
        WithinCase{"PathWithTrailingSlash", "/a/b", "/a/b/", true},
        WithinCase{"ManyTrailingSlashes", "/a/b///", "/a/b//", true}, WithinCase{"Child", "/a/b", "/a/b/c", true},
        WithinCase{"ChildOfRootWithTrailingSlash", "/a/b/", "/a/b/c/d.md", true},
        WithinCase{"SiblingSharingThePrefix", "/a/b", "/a/bc", false}, WithinCase{"Parent", "/a/b", "/a", false},
        WithinCase{"OtherTree", "/a/b", "/x/a/b", false}, WithinCase{"CaseDiffers", "/a/B", "/a/b", false},
        WithinCase{"CaseDiffersBelow", "/Vault", "/vault/a.md", false},
        WithinCase{"RootNfcPathNfd", kCafeNfc, kCafeNfd + "/n.md", true},
        WithinCase{"RootNfdPathNfc", kCafeNfd, kCafeNfc, true},
        WithinCase{"HangulJamoAndSyllable", "/\xEA\xB0\x80", "/\xE1\x84\x80\xE1\x85\xA1/x", true},
        WithinCase{"NfcSiblingStillOutside", kCafeNfc, kCafeNfd + "s", false},
        WithinCase{"SlashRootContainsItself", "/", "/", true}, WithinCase{"SlashRootTestsTwoSlashes", "/", "/a", false},
        WithinCase{"DoubledSlashInsideIsText", "/a/b", "/a//b", false},
        WithinCase{"DotDotIsText", "/a/b", "/a/b/../c", true},
        WithinCase{"InvalidUtf8ComparedAsBytes", "/v/\xFF", "/v/\xFF/a", true},
        WithinCase{"InvalidUtf8Differs", "/v/\xFF", "/v/\xFE", false}),
    [](const ::testing::TestParamInfo<WithinCase>& info) { return std::string(info.param.name); });

// A reported root is used only when it is absolute; "." and ".." are worked out as
// text, never against the file manager's working directory or the file system.
TEST(CheckedRoot, DropsEmptyAndRelativeRootsAndNormalisesDotsAsText) {
  struct Case {
    std::string root;
    std::optional<std::string> checked;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {".", std::nullopt},
      {"..", std::nullopt},
      {"notes", std::nullopt},
      {"./notes", std::nullopt},
      {"~/notes", std::nullopt},
      {"/home/u/notes", "/home/u/notes"},
      {"/home/u/notes/", "/home/u/notes/"},  // as reported: the trailing "/" never counts
      {"/", "/"},
      {"/home/u/./notes", "/home/u/notes"},
      {"/home/u/notes/.", "/home/u/notes"},
      {"/home/u/x/../notes", "/home/u/notes"},
      {"/home/u/notes/..", "/home/u"},
      {"/..", "/"},
      {"/../../etc", "/etc"},
      {"/home//u///notes", "/home/u/notes"},
      {"/home/u/.notes", "/home/u/.notes"},
      {"/home/u/..notes", "/home/u/..notes"},
      {"/home/u/notes...", "/home/u/notes..."},
  };
  for (const auto& c : cases) EXPECT_EQ(checked_root(c.root), c.checked) << "root \"" << c.root << "\"";

  // What containment then says of the checked form.
  EXPECT_FALSE(within(*checked_root("/home/u/notes/.."), "/home/v/a.md"));
  EXPECT_TRUE(within(*checked_root("/home/u/x/../notes"), "/home/u/notes/a.md"));
  EXPECT_FALSE(within(*checked_root("/home/u/x/../notes"), "/home/u/x/a.md"));
}

}  // namespace within_test
}  // namespace tarnwick::finder

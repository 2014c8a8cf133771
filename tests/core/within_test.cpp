#include "core/rules/within.hpp"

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

}  // namespace within_test
}  // namespace tarnwick::finder

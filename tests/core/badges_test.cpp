#include "core/rules/badges.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/parse.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hosts/recording/host.hpp"

namespace tarnwick::finder {
namespace badges_test {

using recording::RecordingHost;
using Pair = std::pair<std::string, std::string>;  // (identifier, path) as set

std::vector<Pair> badges_set(RecordingHost& host) {
  std::vector<Pair> out;
  for (const auto& call : host.calls_named("setBadgeIdentifier")) {
    out.emplace_back(std::string(call.at("identifier").as_string()), std::string(call.at("path").as_string()));
  }
  return out;
}

struct Case {
  const char* name;
  std::optional<const char*> result;  // the query's result as JSON text; nullopt: the query failed
  std::size_t dispatches;
  std::vector<Pair> set;  // in order
};

class ApplyBadges : public ::testing::TestWithParam<Case> {};

TEST_P(ApplyBadges, DispatchesOneBatchOrNothing) {
  const Case& c = GetParam();
  auto host = RecordingHost::create();
  std::optional<boost::json::value> outcome;
  if (c.result) outcome = boost::json::parse(*c.result);

  apply_badges(*host, std::move(outcome));

  // Nothing reaches Finder before the main queue runs.
  EXPECT_EQ(host->calls_named("dispatchMain").size(), c.dispatches);
  EXPECT_TRUE(badges_set(*host).empty());
  EXPECT_EQ(host->drain(), c.dispatches);
  EXPECT_EQ(badges_set(*host), c.set);
}

const Case kCases[] = {
    {"ConflictThenNoBadgeInOrder",
     R"({"entries":[{"path":"/v/a.md","badge":"conflict"},{"path":"/v/b.md","badge":null}]})",
     1,
     {{"conflict", "/v/a.md"}, {"", "/v/b.md"}}},
    {"AbsentBadgeAndUnsaved",
     R"({"entries":[{"path":"/v/a.md"},{"path":"/v/c.md","badge":"unsaved","extra":1}]})",
     1,
     {{"", "/v/a.md"}, {"unsaved", "/v/c.md"}}},
    {"PathsAsReceivedWithRepeats",
     R"({"entries":[{"path":"/elsewhere/x"},{"path":"/v/a.md","badge":"unsaved"},{"path":"/v/a.md","badge":"conflict"}]})",
     1,
     {{"", "/elsewhere/x"}, {"unsaved", "/v/a.md"}, {"conflict", "/v/a.md"}}},
    {"EmptyEntriesStillDispatch", R"({"entries":[]})", 1, {}},
    {"OneBadBadgeTextChangesNothing",
     R"({"entries":[{"path":"/v/a.md","badge":"conflict"},{"path":"/v/b.md","badge":"Conflict"}]})",
     0,
     {}},
    {"MissingEntriesChangesNothing", R"({})", 0, {}},
    {"NotAnObjectChangesNothing", R"([1,2])", 0, {}},
    {"FailedQueryChangesNothing", std::nullopt, 0, {}},
};

INSTANTIATE_TEST_SUITE_P(Results, ApplyBadges, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SetBadges, BatchesAreAppliedInDispatchOrder) {
  auto host = RecordingHost::create();
  set_badges(*host, {{"/v/a.md", "conflict"}});
  set_badges(*host, {{"/v/a.md", ""}, {"/v/b.md", "unsaved"}});
  EXPECT_EQ(host->calls_named("dispatchMain").size(), 2u);
  EXPECT_EQ(host->drain(), 2u);
  EXPECT_EQ(badges_set(*host), (std::vector<Pair>{{"conflict", "/v/a.md"}, {"", "/v/a.md"}, {"unsaved", "/v/b.md"}}));
}

// The service may answer in another normal form than Finder asked in (a name typed
// on another system, a file system that composes): the badge goes to the item under
// the name Finder asked about. A path answered as asked, or asked in no form, stays.
TEST(ApplyBadgesAnswerForms, LandOnThePathFinderAsked) {
  const std::string nfd = "/v/Cafe\xCC\x81.md";  // e + combining acute
  const std::string nfc = "/v/Caf\xC3\xA9.md";   // precomposed é
  auto host = RecordingHost::create();
  const std::string nfc_bak = nfc + ".bak";
  const std::vector<std::string_view> asked = {nfd, "/v/plain.md", nfc_bak};
  apply_badges(*host,
               boost::json::parse(R"({"entries":[{"path":")" + nfc +
                                  R"(","badge":"conflict"},)"
                                  R"({"path":"/v/plain.md","badge":"unsaved"},)"
                                  R"({"path":"/v/never-asked.md","badge":"unsaved"},)"
                                  R"({"path":")" +
                                  nfc + R"(.bak","badge":null}]})"),
               asked);
  host->drain();
  EXPECT_EQ(badges_set(*host),
            (std::vector<Pair>{
                {"conflict", nfd}, {"unsaved", "/v/plain.md"}, {"unsaved", "/v/never-asked.md"}, {"", nfc + ".bak"}}));
}

}  // namespace badges_test
}  // namespace tarnwick::finder

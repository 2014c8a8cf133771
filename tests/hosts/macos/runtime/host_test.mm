// host.mm end to end: the process starts as the system starts it (run, then
// NSExtensionMain), the system instantiates the class the Info.plist names, and the
// badges the worker sets reach Finder on the main queue only, in order.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hosts/macos/host.hpp"
#include "core/principal.hpp"
#include "system.h"
#include "worker.hpp"

namespace tarnwick::finder {
namespace {

TEST(MacHost, TheSystemStartsTheClassTheInfoPlistNamesAndBadgesArriveOnTheMainQueueInOrder) {
  runtime_test::Worker worker;
  played::clear_events();
  bool started = false;
  played::set_extension_main([&](Class principal) -> int {
    if (principal == Nil) {
      ADD_FAILURE() << "no class has the name NSExtensionPrincipalClass gives";
      return 1;
    }
    started = true;
    @autoreleasepool {
      id<FIFinderSync> object = [[principal alloc] init];
      if (object == nil) {
        ADD_FAILURE() << "init returned nil";
        return 1;
      }
      for (NSString* path : @[ @"/v/b.md", @"/v/a.md", @"/v/c.md" ]) {
        [object requestBadgeIdentifierForURL:[NSURL fileURLWithPath:path isDirectory:NO]];
      }
      EXPECT_TRUE(worker.wait_for_requests(3));
      EXPECT_TRUE(played::wait_for_main_queue(3, std::chrono::seconds(5)));
      EXPECT_TRUE(played::events_starting("setBadgeIdentifier").empty()) << "set before the main queue ran";
      EXPECT_EQ(played::drain_main_queue(), 3u);
      [object release];
    }
    return 0;
  });

  std::string name = "TarnWickFinder";
  std::string option = "-AppleLanguages";
  char* argv[] = {name.data(), option.data(), nullptr};
  run(*macos::make_host(), 2, argv);
  played::set_extension_main({});

  EXPECT_TRUE(started);
  EXPECT_EQ(played::events_starting("NSExtensionMain"),
            std::vector<std::string>{"NSExtensionMain TarnWickFinder -AppleLanguages"});
  EXPECT_EQ(played::events_starting("setBadgeIdentifier"),
            (std::vector<std::string>{"setBadgeIdentifier conflict /v/b.md on the main queue",
                                      "setBadgeIdentifier conflict /v/a.md on the main queue",
                                      "setBadgeIdentifier conflict /v/c.md on the main queue"}));
  EXPECT_EQ(worker.handoff_value(), std::optional<std::string>(TW_HANDOFF_PATH_VALUE)) << "read from the Info.plist";
  EXPECT_TRUE(runtime_test::Worker::all_ended());
}

// Every message reaches os_log under the bundle identifier and its area's category,
// its private pieces never in the clear, whatever their number and place, and with a
// "<private>" only where something private was said.
TEST(MacHost, LogsGoToTheAreasCategoryWithPrivatePiecesRedacted) {
  struct Case {
    LogArea area;
    LogLevel level;
    LogMessage message;
    std::string shown;
  };
  const std::string subsystem = TW_BUNDLE_ID_VALUE;
  const auto host = macos::make_host();
  for (const Case& c : {
           Case{LogArea::Roots, LogLevel::Info, {shown("2 vault roots")}, "roots info 2 vault roots"},
           Case{LogArea::Init, LogLevel::Default, {}, "init default "},
           Case{LogArea::Stream,
                LogLevel::Default,
                {shown("event stream opened for "), hidden("/Users/a/Notes")},
                "stream default event stream opened for <private>"},
           Case{LogArea::Session,
                LogLevel::Error,
                {hidden("secret-token"), shown(" then "), hidden("/p"), shown(".")},
                "session error <private> then <private>."},
           Case{LogArea::Roots,
                LogLevel::Info,
                {shown("a "), hidden("1"), shown(" b "), hidden("2"), shown(" c "), hidden("3")},
                "roots info a <private> b <private> c <private>"},
           Case{LogArea::Worker,
                LogLevel::Default,
                {hidden("1"), shown("a"), hidden("2"), shown("b"), hidden("3"), shown("c"), hidden("4"), shown("d")},
                "worker default <private>a<private>b<private>cd"},
           Case{LogArea::Init, LogLevel::Info, {hidden("x"), hidden("y"), shown(" z")}, "init info <private> z"},
       }) {
    played::clear_events();
    host->log(c.area, c.level, c.message);
    EXPECT_EQ(played::events(), std::vector<std::string>{"os_log " + subsystem + " " + c.shown});
  }
}

}  // namespace
}  // namespace tarnwick::finder

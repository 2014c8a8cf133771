// The principal class as Finder meets it: registration, init, the URL callbacks and
// dealloc, all through the recording host and by selector.

#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "extension_fixture.hpp"

namespace tarnwick::finder {
namespace principal_test {
namespace json = boost::json;
using namespace std::chrono_literals;
using fixture::ExtensionTest;
using fixture::ScriptedWorker;
using recording::RecordingHost;

// Flattens the member variants into strings: a method gives its selector, a protocol its name in
// angle brackets, so a method init followed by the protocol NSObject becomes "init", "<NSObject>".
// The order of the description is kept, so one vector comparison checks content and position
// together.
std::vector<std::string> member_names(const ClassDescription& description) {
  std::vector<std::string> names;
  for (const auto& member : description.members) {
    if (const auto* method = std::get_if<MethodDescription>(&member)) {
      names.push_back(method->selector);
    } else {
      // std::get throws if the member holds neither alternative, so a new kind of member fails the
      // test instead of being listed under a wrong name.
      names.push_back("<" + std::get<ProtocolDescription>(member).name + ">");
    }
  }
  return names;
}

TEST(PrincipalClass, IsDescribedInRegistrationOrder) {
  const ClassDescription& d = principal_class();
  EXPECT_EQ(d.name, "TarnWickFinderSync");
  EXPECT_EQ(d.superclass, "FIFinderSync");
  // The comparison is ordered. A member that is added or moved in the description has to be
  // entered here at the same position, and again in the serialized record of the registry test
  // below.
  EXPECT_EQ(member_names(d), (std::vector<std::string>{
                                 "dealloc", "<NSObject>", "init", "openWithTarnWick:", "openFolder:", "<FIFinderSync>",
                                 "menuForMenuKind:", "requestBadgeIdentifierForURL:", "endObservingDirectoryAtURL:"}));
  ASSERT_EQ(d.ivars.size(), 2u);
  EXPECT_EQ(d.ivars[0].name, "ivars");
  // Only a lower bound, because the exact size belongs to the description; the drop flag, in
  // contrast, is pinned to one byte.
  EXPECT_GE(d.ivars[0].size, sizeof(void*));
  EXPECT_EQ(d.ivars[1].name, "drop_flag");
  EXPECT_EQ(d.ivars[1].size, 1u);

  // One row per method: the selector, the shape its body must have and its Objective-C type
  // encoding. In an encoding the return type comes first, then self and the selector: "v@:@"
  // returns nothing and takes one object, "@@:Q" returns an object and takes an unsigned 64-bit
  // integer.
  struct Shape {
    const char* selector;
    MethodShape shape;
    const char* types;
  };
  for (const Shape& s :
       {Shape{"dealloc", MethodShape::Dealloc, "v@:"}, Shape{"init", MethodShape::Init, "@@:"},
        Shape{"openWithTarnWick:", MethodShape::Action, "v@:@"}, Shape{"openFolder:", MethodShape::Action, "v@:@"},
        Shape{"menuForMenuKind:", MethodShape::MenuForKind, "@@:Q"},
        Shape{"requestBadgeIdentifierForURL:", MethodShape::UrlCallback, "v@:@"},
        Shape{"endObservingDirectoryAtURL:", MethodShape::UrlCallback, "v@:@"}}) {
    // The lookup gives null for a selector the class does not describe. The assertion has to stop
    // the test there, since the checks after it dereference the result.
    const MethodDescription* method = d.method(s.selector);
    ASSERT_NE(method, nullptr) << s.selector;
    EXPECT_EQ(method->shape, s.shape) << s.selector;
    EXPECT_EQ(method->types, s.types) << s.selector;
    EXPECT_NE(method->body, nullptr) << s.selector;
  }
  EXPECT_EQ(d.method("beginObservingDirectoryAtURL:"), nullptr) << "no callback for the start of observation";
}

// Registers a copy under a probe name. The registry outlives a single host, and run() stops the
// process when somebody else holds the real name, so taking that name here would break later tests
// that call run().
TEST(PrincipalClass, TheRegistryRefusesATakenName) {
  auto host = RecordingHost::create();
  ClassDescription copy = principal_class();
  copy.name = "PrincipalClassRegistryProbe";
  ASSERT_EQ(host->register_class(copy), Registration::Registered);
  EXPECT_EQ(host->register_class(copy), Registration::NameTaken);

  // The refused attempt is recorded as well, so two records are expected for one class.
  const auto records = host->calls_named("registerClass");
  ASSERT_EQ(records.size(), 2u);
  // Compares the whole record as text, so the order of keys and members counts too. The size and
  // alignment of the first ivar are spliced in from the description, which keeps the expectation
  // independent of the platform's layout.
  EXPECT_EQ(json::serialize(records[0]),
            R"({"call":"registerClass","name":"PrincipalClassRegistryProbe","superclass":"FIFinderSync","members":[)"
            R"({"method":"dealloc","types":"v@:"},{"protocol":"NSObject"},{"method":"init","types":"@@:"},)"
            R"({"method":"openWithTarnWick:","types":"v@:@"},{"method":"openFolder:","types":"v@:@"},)"
            R"({"protocol":"FIFinderSync"},{"method":"menuForMenuKind:","types":"@@:Q"},)"
            R"({"method":"requestBadgeIdentifierForURL:","types":"v@:@"},)"
            R"({"method":"endObservingDirectoryAtURL:","types":"v@:@"}],"ivars":[)"
            R"({"name":"ivars","size":)" +
                std::to_string(copy.ivars[0].size) + R"(,"alignment":)" + std::to_string(copy.ivars[0].alignment) +
                R"(,"types":"?"},{"name":"drop_flag","size":1,"alignment":1,"types":"C"}],"registered":true})");
  EXPECT_EQ(records[1].at("registered"), false);
  EXPECT_EQ(records[1].at("failure"), "nameTaken");
}

// A missing superclass must be reported as its own failure, not as a taken name. The second class
// then names the refused one as its superclass: had the refusal left anything behind in the
// registry, that registration would succeed.
TEST(PrincipalClass, TheRegistryRefusesAnUnknownSuperclassAsSuch) {
  auto host = RecordingHost::create();
  ClassDescription orphan = principal_class();
  orphan.name = "PrincipalClassOrphanProbe";
  orphan.superclass = "FIFinderSyncMisspelt";
  EXPECT_EQ(host->register_class(orphan), Registration::NoSuperclass);
  EXPECT_EQ(recording::registered_class(orphan.name), nullptr);
  ClassDescription child = principal_class();
  child.name = "PrincipalClassChildProbe";
  child.superclass = "PrincipalClassOrphanProbe";
  EXPECT_EQ(host->register_class(child), Registration::NoSuperclass) << "the refused class is not there";

  const auto records = host->calls_named("registerClass");
  ASSERT_EQ(records.size(), 2u);
  for (const auto& record : records) {
    EXPECT_EQ(record.at("registered"), false);
    EXPECT_EQ(record.at("failure"), "noSuperclass");
  }
}

// The first run makes sure the class is registered, whichever tests ran before in this process.
// The second host starts with an empty record, so any registerClass call found there would be a
// repeated registration.
TEST(PrincipalClass, RunRegistersOncePerProcessAndHandsOverTheArguments) {
  auto first = RecordingHost::create();
  run(*first, 0, nullptr);
  ASSERT_NE(recording::registered_class("TarnWickFinderSync"), nullptr);

  auto host = RecordingHost::create();
  std::vector<std::string> seen;
  bool null_terminated = false;
  // The arguments are copied into strings during the call, so the checks do not depend on how long
  // the array lives. The flag is overwritten on each call and ends up describing the last run.
  host->set_extension_main([&](int argc, char** argv) {
    for (int i = 0; i < argc; ++i) seen.emplace_back(argv[i]);
    null_terminated = argv[argc] == nullptr;
    return 3;
  });
  // argv takes pointers to writable characters, which string literals cannot give; the strings
  // must stay alive until both runs are over.
  std::string a0 = "TarnWickFinder";
  std::string a1 = "-AppleLanguages";
  std::string a2 = "(de)";
  char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
  run(*host, 3, argv);
  // Passes the same array with a count of one. Its element 1 is "-AppleLanguages", not null, so
  // the null check only holds if the callback gets an array that ends after argc entries rather
  // than the caller's own.
  run(*host, 1, argv);

  EXPECT_TRUE(host->calls_named("registerClass").empty()) << "registered again";
  // The list collects over both runs: three arguments from the first and one from the second.
  EXPECT_EQ(seen, (std::vector<std::string>{"TarnWickFinder", "-AppleLanguages", "(de)", "TarnWickFinder"}));
  EXPECT_TRUE(null_terminated);
  const auto mains = host->calls_named("extensionMain");
  ASSERT_EQ(mains.size(), 2u);
  // The raw string needs a delimiter of its own because "(de)" followed by a quote would end a
  // plain one early.
  EXPECT_EQ(json::serialize(mains[0]),
            R"js({"call":"extensionMain","arguments":["TarnWickFinder","-AppleLanguages","(de)"]})js");
}

// Death tests re-run this binary for the one test, so the child starts with a
// registry of its own.
TEST(PrincipalClassDeathTest, RunStopsWhenTheNameIsTaken) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The block runs only in the child process, so the real name is not taken in the parent's
  // registry. The class that holds the name differs in its superclass and has no members, which
  // shows that the name alone makes run() stop.
  EXPECT_DEATH(
      {
        auto host = RecordingHost::create();
        ClassDescription other;
        other.name = "TarnWickFinderSync";
        other.superclass = "NSObject";
        (void)host->register_class(other);
        run(*host, 0, nullptr);
      },
      "TarnWickFinderSync is already registered");
}

// The class is registered first because the object is created by class name. The failure is
// switched on just before creation, so init is the step that meets the nil and ends the process.
TEST(PrincipalClassDeathTest, InitStopsWhenTheSuperclassInitReturnsNil) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto host = RecordingHost::create();
        run(*host, 0, nullptr);
        host->set_superclass_init_fails(true);
        (void)host->create_object(kPrincipalClassName);
      },
      "init returned nil");
}

// --- init ---

class FinderInit : public ExtensionTest {};

// The log of init says whether the worker has a file to read; the file's path is
// private, never in the message itself.
TEST_F(FinderInit, LogsItsStartWithTheHandoffPathPrivate) {
  struct Case {
    std::optional<std::string> handoff;
    std::string message;
  };
  for (const Case& c :
       {Case{std::nullopt, "initialised without TWHandoffPath: the worker has nothing to read"},
        Case{"/Users/someone/handoff.json", "initialised; the worker reads the hand-off file <private>"}}) {
    json::object info;
    if (c.handoff) info["TWHandoffPath"] = *c.handoff;
    // The dictionary has to be in place before the object is created, because init reads the path
    // from it. Clearing the record then leaves just this round's log line to count.
    host->set_info_dictionary(info);
    host->clear_calls();
    create();
    const auto logs = host->calls_named("log");
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].at("area"), "init");
    EXPECT_EQ(logs[0].at("message"), json::value(c.message));
    // The private values travel beside the message: with a path the list holds that path while the
    // message shows only its placeholder, and without one the list is empty.
    json::array hidden;
    if (c.handoff) hidden.emplace_back(*c.handoff);
    EXPECT_EQ(logs[0].at("private"), hidden);
  }
}

TEST_F(FinderInit, WithoutHandoffPathStillObservesTheFileSystemAndRegistersBothBadges) {
  set_extension_config({});  // the product's own worker: without a hand-off path it ends at once
  create();

  // Pins the order of init: the superclass first, then the path lookup and the observed
  // directories, then four calls for each badge, and the log last. Conflict takes positions 4 to 7
  // and unsaved 8 to 11, which is where the indices 7 and 11 below come from.
  EXPECT_EQ(call_names(),
            (std::vector<std::string>{
                "alloc", "superInit", "objectForInfoDictionaryKey", "setDirectoryURLs", "imageWithSystemSymbolName",
                "imageWithSymbolConfiguration", "localizedStringForKey", "setBadgeImage", "imageWithSystemSymbolName",
                "imageWithSymbolConfiguration", "localizedStringForKey", "setBadgeImage", "log"}));
  const auto calls = host->calls();
  EXPECT_EQ(json::serialize(calls[2]), R"({"call":"objectForInfoDictionaryKey","key":"TWHandoffPath"})");
  EXPECT_EQ(json::serialize(calls[3]), R"({"call":"setDirectoryURLs","paths":["/"]})");
  EXPECT_EQ(json::serialize(calls[7]),
            R"({"call":"setBadgeImage","identifier":"conflict","symbol":"exclamationmark.triangle.fill",)"
            R"("palette":["whiteColor","systemOrangeColor"],"pointSize":24,"weight":"regular","label":"Conflict"})");
  EXPECT_EQ(
      json::serialize(calls[11]),
      R"({"call":"setBadgeImage","identifier":"unsaved","symbol":"pencil.circle.fill",)"
      R"("palette":["whiteColor","systemBlueColor"],"pointSize":24,"weight":"regular","label":"Unsaved changes"})");

  // The worker is gone: a later badge request is accepted and changes nothing.
  ASSERT_TRUE(wait_for_worker_threads(0, 5s));
  host->clear_calls();
  const auto id = create();
  // Without this wait the request could still reach a worker that is about to end, and the test
  // would not prove that a request to a finished one is harmless.
  ASSERT_TRUE(wait_for_worker_threads(0, 5s));
  host->clear_calls();
  const auto result = host->send(id, "requestBadgeIdentifierForURL:", fixture::file("/v/a.md", "md"));
  ASSERT_TRUE(result.has_value());
  // monostate stands for a method that returns nothing; an empty optional would mean that the send
  // itself found no answer.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(*result));
  EXPECT_EQ(host->drain(), 0u);
  EXPECT_TRUE(host->calls().empty());
}

// Describes which symbols the host lacks and which badge registrations must remain. The two sets
// stand for different failures: a missing symbol drops its badge, while an unconfigurable one
// costs it only the styling.
struct BadgeImageCase {
  const char* name;
  std::set<std::string> missing;
  std::set<std::string> unconfigurable;
  std::vector<std::string> expected;  // the setBadgeImage records, serialized
};

class FinderInitBadges : public ExtensionTest, public ::testing::WithParamInterface<BadgeImageCase> {};

// One badge without an image must not affect the other, nor the observation of the file system,
// which is expected exactly once even when neither badge can be registered.
TEST_P(FinderInitBadges, RegistersTheBadgesTheSystemHasImagesFor) {
  host->set_missing_symbols(GetParam().missing);
  host->set_unconfigurable_symbols(GetParam().unconfigurable);
  create();
  std::vector<std::string> badges;
  for (const auto& call : host->calls_named("setBadgeImage")) badges.push_back(json::serialize(call));
  EXPECT_EQ(badges, GetParam().expected);
  EXPECT_EQ(host->calls_named("setDirectoryURLs").size(), 1u);
}

// The full record with the default label, since these cases set no localizations. A case drops the
// whole string when the symbol is missing.
const std::string kConflictImage =
    R"({"call":"setBadgeImage","identifier":"conflict","symbol":"exclamationmark.triangle.fill",)"
    R"("palette":["whiteColor","systemOrangeColor"],"pointSize":24,"weight":"regular","label":"Conflict"})";
const std::string kUnsavedImage =
    R"({"call":"setBadgeImage","identifier":"unsaved","symbol":"pencil.circle.fill",)"
    R"("palette":["whiteColor","systemBlueColor"],"pointSize":24,"weight":"regular","label":"Unsaved changes"})";

// The last case keeps identifier, symbol and label but has no palette, point size or weight,
// because those come from the configuration that failed.
INSTANTIATE_TEST_SUITE_P(
    Symbols, FinderInitBadges,
    ::testing::Values(BadgeImageCase{"AllPresent", {}, {}, {kConflictImage, kUnsavedImage}},
                      BadgeImageCase{"NoPencil", {"pencil.circle.fill"}, {}, {kConflictImage}},
                      BadgeImageCase{"NoTriangle", {"exclamationmark.triangle.fill"}, {}, {kUnsavedImage}},
                      BadgeImageCase{"Neither", {"exclamationmark.triangle.fill", "pencil.circle.fill"}, {}, {}},
                      BadgeImageCase{"UnconfigurableKeepsThePlainSymbol",
                                     {},
                                     {"pencil.circle.fill"},
                                     {kConflictImage,
                                      R"({"call":"setBadgeImage","identifier":"unsaved","symbol":"pencil.circle.fill",)"
                                      R"("label":"Unsaved changes"})"}}),
    [](const ::testing::TestParamInfo<BadgeImageCase>& info) { return std::string(info.param.name); });

// Only the conflict key has a translation, so "Konflikt" replaces its default while the unsaved
// badge falls back to "Unsaved changes". The unrelated key must have no effect.
TEST_F(FinderInit, BadgeLabelsAreLocalisedWithTheirDefaultsAsFallback) {
  host->set_localizations({{"chrome:fileManager.badge.conflict", "Konflikt"}, {"other", "x"}});
  create();
  std::vector<std::pair<std::string, std::string>> labels;
  for (const auto& call : host->calls_named("setBadgeImage")) {
    labels.emplace_back(call.at("identifier").as_string(), call.at("label").as_string());
  }
  EXPECT_EQ(labels, (std::vector<std::pair<std::string, std::string>>{{"conflict", "Konflikt"},
                                                                      {"unsaved", "Unsaved changes"}}));
  const auto lookups = host->calls_named("localizedStringForKey");
  ASSERT_EQ(lookups.size(), 2u);
  // The default text goes along as the lookup's value, and that is what comes back when the key
  // has no entry.
  EXPECT_EQ(json::serialize(lookups[1]),
            R"({"call":"localizedStringForKey","key":"chrome:fileManager.badge.unsaved","value":"Unsaved changes"})");
}

// An absent info_value leaves the key out of the dictionary; an absent expected value means that
// the worker is told of no path.
struct HandoffCase {
  const char* name;
  std::optional<json::value> info_value;
  std::optional<std::string> expected;
};

class FinderInitHandoff : public ExtensionTest, public ::testing::WithParamInterface<HandoffCase> {};

TEST_P(FinderInitHandoff, TheWorkerIsHandedTheHandoffPathWhenItIsAString) {
  // An unrelated key is present in each case, so "Missing" tests a dictionary without this key
  // rather than an empty one.
  json::object info{{"CFBundleName", "TarnWick"}};
  if (GetParam().info_value) info["TWHandoffPath"] = *GetParam().info_value;
  host->set_info_dictionary(info);
  create_started();
  const ScriptedWorker::Seen seen = worker->seen();
  // Only the type decides: the number 7 and the array ["a"] arrive as no path, while "" is a
  // string and arrives as an empty one. Relative paths are passed on unchanged.
  EXPECT_EQ(seen.handoff_value, GetParam().expected);
  EXPECT_EQ(seen.thread_name, "finder-server");
  EXPECT_EQ(seen.timing.flush_delay, 7ms) << "the configured cadence";
}

INSTANTIATE_TEST_SUITE_P(Values, FinderInitHandoff,
                         ::testing::Values(HandoffCase{"Relative", json::value("Library/TarnWick/handoff.json"),
                                                       "Library/TarnWick/handoff.json"},
                                           HandoffCase{"Absolute", json::value("/tmp/h.json"), "/tmp/h.json"},
                                           HandoffCase{"Empty", json::value(""), ""},
                                           HandoffCase{"Missing", std::nullopt, std::nullopt},
                                           HandoffCase{"Number", json::value(7), std::nullopt},
                                           HandoffCase{"Array", json::parse(R"(["a"])"), std::nullopt}),
                         [](const ::testing::TestParamInfo<HandoffCase>& info) {
                           return std::string(info.param.name);
                         });

// --- The URL callbacks ---

TEST_F(FinderInit, UrlCallbacksForwardPathsInOrderAndSendNothingWithoutAPath) {
  const auto id = create_started();
  host->clear_calls();
  const FileItem pathless{std::nullopt, false, std::nullopt};
  // Three of the six calls have no path, mixed in between the others, so exactly three requests
  // may come out of the loop. The space in "a b.md" and the trailing slashes check that paths are
  // forwarded without escaping or trimming.
  for (const auto& [selector, url] : std::vector<std::pair<std::string, FileItem>>{
           {"requestBadgeIdentifierForURL:", pathless},
           {"endObservingDirectoryAtURL:", FileItem{std::nullopt, true, std::nullopt}},
           {"requestBadgeIdentifierForURL:", fixture::file("/v/a b.md", "md")},
           {"endObservingDirectoryAtURL:", fixture::folder("/v/")},
           {"requestBadgeIdentifierForURL:", pathless},
           {"requestBadgeIdentifierForURL:", fixture::folder("/v/sub/")},
       }) {
    const auto result = host->send(id, selector, url);
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(std::holds_alternative<std::monostate>(*result));
  }
  // One more request after them: once it has arrived, so has anything sent by mistake before it.
  ASSERT_TRUE(host->send(id, "requestBadgeIdentifierForURL:", fixture::file("/v/last.md", "md")).has_value());
  ASSERT_TRUE(worker->wait(
      [](const ScriptedWorker::Seen& s) { return !s.requests.empty() && s.requests.back() == "badge:/v/last.md"; }));
  // Comparing the whole list catches a request sent without a path as well as a swapped or altered
  // one.
  EXPECT_EQ(worker->seen().requests,
            (std::vector<std::string>{"badge:/v/a b.md", "end:/v/", "badge:/v/sub/", "badge:/v/last.md"}));
  EXPECT_TRUE(host->calls().empty()) << "Finder's callbacks only forward to the worker";
}

// --- dealloc ---

TEST_F(FinderInit, DeallocCancelsTheWorkerAndEndsItsThread) {
  const auto first = create_started();
  auto second_worker = std::make_shared<ScriptedWorker>();
  auto first_worker = worker;
  // The configuration applies to objects created afterwards, so the first object keeps its own
  // scripted worker and the two can be told apart.
  set_extension_config({.timing = {}, .worker_body = second_worker->body()});
  const auto second = create();
  ASSERT_TRUE(second_worker->wait([](const ScriptedWorker::Seen& s) { return s.started; }));
  EXPECT_EQ(live_worker_threads(), 2u) << "one worker thread per object";

  host->clear_calls();
  release(first);
  // The thread ends on its own time after the release, so its end is awaited rather than read at
  // once.
  EXPECT_TRUE(first_worker->wait([](const ScriptedWorker::Seen& s) { return s.ended; }));
  // Tells an end through cancellation from a worker body that merely returned.
  EXPECT_TRUE(first_worker->seen().cancelled_at_end);
  EXPECT_TRUE(wait_for_worker_threads(1, 5s));
  EXPECT_FALSE(second_worker->seen().ended) << "the other object's worker goes on";
  EXPECT_EQ(call_names(), std::vector<std::string>{"superDealloc"});
  // The object is gone, so the send yields an empty optional instead of a menu.
  EXPECT_FALSE(host->send(first, "menuForMenuKind:", MenuKind::ContextualMenuForItems).has_value());

  release(second);
  EXPECT_TRUE(wait_for_worker_threads(0, 5s));
  // Read only after the thread count has fallen to zero, when the worker can no longer change what
  // it reports.
  EXPECT_TRUE(second_worker->seen().cancelled_at_end);
}

// An exception that leaves a thread's function would terminate the process, so it has to be caught
// on the worker thread. Creation still succeeds, and the object lives on without a worker.
TEST_F(FinderInit, AWorkerBodyThatThrowsEndsOnlyItsOwnThread) {
  set_extension_config({.timing = {}, .worker_body = [](WorkerStart) { throw std::runtime_error("worker failed"); }});
  const auto id = create();
  ASSERT_TRUE(wait_for_worker_threads(0, 5s));
  // Its receiver went with it: requests are dropped and the menu gets no answer.
  host->set_selection(std::vector<FileItem>{fixture::folder("/v/unknown/")});
  // A selection is set, so the missing answer comes from the absent worker and not from having
  // nothing to ask about.
  EXPECT_EQ(menu(id), std::nullopt);
}

}  // namespace principal_test
}  // namespace tarnwick::finder

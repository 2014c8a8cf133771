/*
 * Checks how a roots answer turns into a list of vaults, and how applying that list keeps one
 * event subscription running per vault. A query first fills `session`, then apply_roots stores the
 * list in `shared` and starts, keeps, restarts or drops entries of `streams`. The tasks it starts
 * talk to a fake service and send their requests into `channel`. Client coroutines run on the
 * test's own thread, so nothing on the client side moves until a test pumps `io`. The later tests
 * spawn the subscription coroutine directly to look at its frames, its log and the ways it ends.
 */
#include "core/roots.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hosts/recording/host.hpp"
#include "core/subscription.hpp"
#include "support/fake_service.hpp"
#include "support/run.hpp"

namespace tarnwick::finder {
namespace roots_test {

using namespace std::chrono_literals;
using protocol::FileManagerRoot;
using testing::FakeService;
using testing::ScratchDir;

using Roots = std::vector<FileManagerRoot>;

// --- roots_of ---

struct RootsOfCase {
  const char* name;
  std::optional<const char*> result;  // nullopt: the query failed
  // Empty both for a valid answer without vaults and for one that can't be used.
  Roots roots;
};

class RootsOf : public ::testing::TestWithParam<RootsOfCase> {};

TEST_P(RootsOf, GivesTheVaultsOrNothing) {
  const auto& c = GetParam();
  std::optional<boost::json::value> outcome;
  // A case without a result leaves the outcome empty, as a failed query does. The other texts must
  // be valid JSON, because parse throws on anything else.
  if (c.result) outcome = boost::json::parse(*c.result);
  EXPECT_EQ(roots_of(std::move(outcome)), c.roots);
}

// An answer is taken whole or not at all: vault a is complete in OneBadRootFailsAll, yet b without
// a root empties the list. Order and duplicates survive, so b, a, b comes out as b, a, b, while
// the key order inside a vault and the extra key x make no difference.
const RootsOfCase kRootsOfCases[] = {
    {"Failed", std::nullopt, {}},
    {"Empty", R"({"vaults":[]})", {}},
    {"InWireOrderWithDuplicates",
     R"({"vaults":[{"vaultInstanceId":"b","root":"/b"},{"root":"/a","vaultInstanceId":"a","x":1},{"vaultInstanceId":"b","root":"/b"}]})",
     {{"b", "/b"}, {"a", "/a"}, {"b", "/b"}}},
    {"NoVaultsKey", R"({})", {}},
    {"OneBadRootFailsAll", R"({"vaults":[{"vaultInstanceId":"a","root":"/a"},{"vaultInstanceId":"b"}]})", {}},
    {"NotAnObject", R"("vaults")", {}},
};

INSTANTIATE_TEST_SUITE_P(Outcomes, RootsOf, ::testing::ValuesIn(kRootsOfCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- apply_roots and the subscriptions it runs, against the fake service ---

class ApplyRoots : public ::testing::Test {
 protected:
  // The hand-off file has to exist before establish() runs. The service itself reports no vaults,
  // since each test passes its list straight to apply().
  ApplyRoots() : channel(RequestChannel::make()) {
    service.write_handoff(dir.file("handoff.json"));
    service.set_roots({});
  }

  ~ApplyRoots() override {
    // Stop every subscription while the service is still there to see it.
    token.cancel();
    // The entries hold task handles, so they are dropped through on_io too. The wait that follows
    // is needed because connections close only while `io` runs.
    on_io([&] { streams.clear(); });
    pump_until([&] { return service.open_streams() == 0; });
  }

  // Task handles are used on their executor's thread, as the worker does: runs `f`
  // inside the run time.
  void on_io(const std::function<void()>& f) {
    // `f` is handed over as a parameter because a lambda's captures live in its closure and not in
    // the coroutine frame. The reference stays good, as the coroutine is run to its end within
    // this call.
    auto body = [](const std::function<void()>& g) -> boost::asio::awaitable<void> {
      g();
      co_return;
    };
    testing::run_to_end(io, body(f));
  }

  // Establishes the session the way the worker does.
  void establish() {
    // The answer is checked just for being there; what the tests need is the side effect, a filled
    // `session`.
    auto outcome = testing::run_to_end(io, query(session, dir.file("handoff.json").string(), kClientId, token,
                                                 boost::json::object{{"type", "fileManager.roots"}}));
    ASSERT_TRUE(outcome.has_value());
    ASSERT_TRUE(session.has_value());
  }

  void apply(Roots roots) {
    // When this returns the table is up to date, but a task just started has yet to open its
    // stream. Tests therefore pump until the service sees it.
    on_io([&] { apply_roots(*shared, streams, session, roots); });
  }

  // Runs the subscriptions on this thread until `done` holds.
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition is tested before the deadline, so one that already holds succeeds whatever the
    // timeout. It runs between slices on this same thread, so no handler of `io` is halfway
    // through when it looks at the table.
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      // An io_context that ran out of work counts as stopped, and run_for would then return at
      // once without running handlers added since.
      io.restart();
      io.run_for(5ms);
    }
    return true;
  }

  // (Request has no empty state, which a spawned coroutine's result needs.)
  boost::asio::awaitable<std::optional<Request>> next_request() { co_return co_await channel.second.receive(); }

  std::vector<std::string> table_keys() const {
    std::vector<std::string> keys;
    // An entry reads like "v1=/vaults/one", so one matcher checks both which vaults have a task
    // and which path each was started with.
    for (const auto& [vault, entry] : streams.table()) keys.push_back(vault + "=" + entry.root);
    return keys;
  }

  static constexpr const char* kClientId = "finder-roots-test";
  // Members are destroyed in reverse order, so `streams` goes before `io`, and the service
  // outlives both.
  FakeService service;
  ScratchDir dir;
  boost::asio::io_context io;
  remote::CancelToken token;
  std::pair<RequestSender, RequestReceiver> channel;
  SharedRoots shared = std::make_shared<RootsList>();
  // Its start values come from `channel`, `token` and `io`. Members are initialised in the order
  // they are declared, so it has to stay below those three.
  VaultStreams streams{StreamStart{kClientId, channel.first, token, io.get_executor(), nullptr}};
  std::optional<Session> session;
};

TEST_F(ApplyRoots, StartsOneSubscriptionPerVaultWithTheSessionValues) {
  establish();
  apply({{"v1", "/vaults/one"}, {"v2", "/vaults/two"}});

  EXPECT_EQ(shared->copy(), (Roots{{"v1", "/vaults/one"}, {"v2", "/vaults/two"}}));
  EXPECT_THAT(table_keys(), ::testing::ElementsAre("v1=/vaults/one", "v2=/vaults/two"));
  // apply() has only spawned the tasks, so the streams have to open before their values can be
  // compared.
  ASSERT_TRUE(pump_until([&] { return service.open_streams() == 2; }));
  for (const auto& stream : service.streams()) {
    EXPECT_EQ(stream.client_id, kClientId);
    EXPECT_EQ(stream.session_id, session->session_id);
    EXPECT_EQ(stream.target.find("generation"), std::string::npos) << "no resume position";
  }
}

TEST_F(ApplyRoots, TheSameListAgainChangesNoSubscription) {
  establish();
  apply({{"v1", "/vaults/one"}, {"v2", "/vaults/two"}});
  ASSERT_TRUE(pump_until([&] { return service.open_streams() == 2; }));

  apply({{"v1", "/vaults/one"}, {"v2", "/vaults/two"}});
  // A later vault's stream: a restart asked before it would have opened by then.
  apply({{"v1", "/vaults/one"}, {"v2", "/vaults/two"}, {"v3", "/vaults/three"}});
  ASSERT_TRUE(pump_until([&] { return service.open_streams("v3") == 1; }));

  // One stream each for v1, v2 and v3, and all three still open: neither repeat of the list closed
  // or replaced one.
  EXPECT_EQ(service.streams().size(), 3u);
  EXPECT_EQ(service.open_streams(), 3u);
}

TEST_F(ApplyRoots, AMovedRootRestartsOnlyItsOwnSubscription) {
  establish();
  apply({{"v1", "/vaults/one"}, {"v2", "/vaults/two"}});
  ASSERT_TRUE(pump_until([&] { return service.open_streams() == 2; }));

  apply({{"v1", "/vaults/one"}, {"v2", "/vaults/two-moved"}});

  EXPECT_THAT(table_keys(), ::testing::ElementsAre("v1=/vaults/one", "v2=/vaults/two-moved"));
  // Both counts are needed. One open v2 stream is also what the service sees before the restart,
  // and two opened streams could still include the old one not yet closed.
  ASSERT_TRUE(pump_until([&] { return service.streams_opened("v2") == 2 && service.open_streams("v2") == 1; }));
  EXPECT_EQ(service.streams_opened("v1"), 1u);
  EXPECT_EQ(service.open_streams("v1"), 1u);

  // The new subscription reports under the new path.
  ASSERT_EQ(service.push_frame("v2", testing::frame_text("changes", "v2")), 1u);
  auto request = testing::run_to_end(io, next_request(), 5s);
  ASSERT_TRUE(std::holds_alternative<Request::VaultChanged>(request->value));
  // The frame was built from its type and v2 alone, so this path can only come from the root the
  // new task was started with.
  EXPECT_EQ(std::get<Request::VaultChanged>(request->value).root, "/vaults/two-moved");
}

TEST_F(ApplyRoots, AnEmptyListStopsEverySubscription) {
  establish();
  apply({{"v1", "/vaults/one"}, {"v2", "/vaults/two"}});
  ASSERT_TRUE(pump_until([&] { return service.open_streams() == 2; }));

  apply({});

  // List and table are empty as soon as apply() returns, while the connections need `io` to run
  // before the service sees them close.
  EXPECT_TRUE(shared->copy().empty());
  EXPECT_TRUE(streams.table().empty());
  EXPECT_TRUE(pump_until([&] { return service.open_streams() == 0; }));
}

TEST_F(ApplyRoots, WithoutASessionReplacesTheListAndStartsNothing) {
  establish();
  apply({{"v1", "/vaults/one"}, {"v2", "/vaults/two"}});
  ASSERT_TRUE(pump_until([&] { return service.open_streams() == 2; }));

  // From here nothing new can be started, but the rest of the work goes on: v1 is dropped, v2
  // keeps its running task, and v3 appears in the list without a table entry.
  session.reset();
  apply({{"v2", "/vaults/two"}, {"v3", "/vaults/three"}});

  EXPECT_EQ(shared->copy(), (Roots{{"v2", "/vaults/two"}, {"v3", "/vaults/three"}}));
  EXPECT_THAT(table_keys(), ::testing::ElementsAre("v2=/vaults/two"));
  ASSERT_TRUE(pump_until([&] { return service.open_streams("v1") == 0; }));
  // The table holds no v3: no task was started that could open its stream.
  EXPECT_EQ(service.open_streams("v2"), 1u);
  EXPECT_EQ(service.streams_opened("v3"), 0u);
}

TEST_F(ApplyRoots, ASubscriptionThatEndedIsStartedAgain) {
  establish();
  apply({{"v1", "/vaults/one"}});
  ASSERT_TRUE(pump_until([&] { return service.open_streams("v1") == 1; }));

  service.close_streams("v1");
  // A finished task leaves its entry in the table, so the vault and path still match the list.
  // What sets this case apart from an unchanged list is the finished handle.
  ASSERT_TRUE(pump_until([&] { return streams.table().at("v1").task.is_finished(); }));

  // The same list that leaves running subscriptions alone starts this one anew, which is how a
  // lost stream comes back at the next refresh.
  apply({{"v1", "/vaults/one"}});
  EXPECT_TRUE(pump_until([&] { return service.streams_opened("v1") == 2 && service.open_streams("v1") == 1; }));
  EXPECT_FALSE(streams.table().at("v1").task.is_finished());
}

TEST_F(ApplyRoots, OfTwoRootsWithOneIdentifierTheFirstGetsTheSubscription) {
  establish();
  apply({{"v1", "/first"}, {"v1", "/second"}});
  // Both roots are in the list, but the table is keyed by vault, so v1 gets a single entry, with
  // the path listed first.
  EXPECT_THAT(table_keys(), ::testing::ElementsAre("v1=/first"));

  // A running one stays when its path matches either of them.
  apply({{"v1", "/other"}, {"v1", "/first"}});
  // The running task has /first, which is now second in the list. Comparing it with the first v1
  // alone would have restarted it under /other.
  EXPECT_THAT(table_keys(), ::testing::ElementsAre("v1=/first"));
  // A later vault's stream: a restart asked before it would have opened by then.
  apply({{"v1", "/other"}, {"v1", "/first"}, {"v2", "/vaults/two"}});
  ASSERT_TRUE(pump_until([&] { return service.open_streams("v2") == 1; }));
  EXPECT_EQ(service.streams_opened("v1"), 1u);
}

// --- The subscription task on its own ---

class SubscriptionTask : public ApplyRoots {
 protected:
  // Runs before the base destructor, which then cancels the token and waits for the streams to
  // close. The handle is let go on its executor, as on_io asks.
  ~SubscriptionTask() override {
    on_io([&] { task = remote::TaskHandle(); });
  }

  // Goes round apply_roots, so `streams` stays empty and `task` is the one handle that tells of
  // the end. It waits for the open stream because frames pushed earlier would have no receiver.
  void start(std::shared_ptr<Host> host = nullptr) {
    establish();
    remote::EventSubscription subscription{kClientId, session->session_id, "v1", std::nullopt, 0};
    task = remote::spawn_task(io.get_executor(), run_subscription(session->transport, subscription, "/vaults/one",
                                                                  channel.first, token, false, std::move(host)));
    ASSERT_TRUE(pump_until([&] { return service.open_streams("v1") == 1; }));
  }

  // The first `count` requests to arrive.
  std::vector<Request> received(std::size_t count) {
    std::vector<Request> out;
    // The coroutine reaches `out` and `count` through this closure, so both must stay alive until
    // it has finished.
    auto collect = [&]() -> boost::asio::awaitable<void> {
      while (out.size() < count) out.push_back(co_await channel.second.receive());
    };
    auto collector = remote::spawn_task(io.get_executor(), collect());
    pump_until([&] { return collector.is_finished(); });
    // If fewer than `count` requests came, the first wait ran into its limit and the collector
    // still sits in receive(). Aborting it and waiting again ends it before its locals go; the
    // caller then gets a short list and has to check the size.
    on_io([&] { collector.abort(); });
    pump_until([&] { return collector.is_finished(); });
    return out;
  }

  // What is queued now; once the task has finished, everything it ever sent.
  std::vector<Request> queued() {
    std::vector<Request> out;
    while (auto request = channel.second.try_receive()) out.push_back(std::move(*request));
    return out;
  }

  remote::TaskHandle task;
};

TEST_F(SubscriptionTask, EveryFrameIsOneVaultChangedAndUnknownTypesAreSkipped) {
  start();
  service.push_frame("v1", testing::frame_text("changes", "v1", 1));
  service.push_frame("v1", testing::frame_text("brand-new-type", "v1", 2));
  service.push_frame("v1", testing::frame_text("event", "v1", 3));
  service.push_frame("v1", testing::frame_text("snapshot-required", "v1", 4));

  auto requests = received(3);
  // Four frames went in, and "brand-new-type" is the one without a request. Since the third
  // request comes from frame 4, the unknown frame 2 did not stop the ones behind it.
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& request : requests) {
    ASSERT_TRUE(std::holds_alternative<Request::VaultChanged>(request.value));
    EXPECT_EQ(std::get<Request::VaultChanged>(request.value).root, "/vaults/one");
  }
  EXPECT_FALSE(task.is_finished());

  // Ended by the service after the frames: all it ever sent is queued by then.
  service.close_streams("v1");
  ASSERT_TRUE(pump_until([&] { return task.is_finished(); }));
  EXPECT_TRUE(queued().empty()) << "the unknown type made no request";
}

TEST_F(SubscriptionTask, AFrameOfAnotherVersionEndsIt) {
  start();
  // The last argument gives the frame version 2. Its type is one that otherwise makes a request,
  // so the version alone ends the task, and without a request.
  service.push_frame("v1", testing::frame_text("changes", "v1", 1, 2));
  EXPECT_TRUE(pump_until([&] { return task.is_finished(); }));
  EXPECT_TRUE(queued().empty());
  EXPECT_TRUE(pump_until([&] { return service.open_streams("v1") == 0; }));
}

TEST_F(SubscriptionTask, TheServiceClosingTheStreamEndsIt) {
  start();
  service.close_streams("v1");
  EXPECT_TRUE(pump_until([&] { return task.is_finished(); }));
  EXPECT_TRUE(queued().empty());
}

TEST_F(SubscriptionTask, AbortingClosesTheConnection) {
  start();
  // abort() is a request: the task ends and the socket closes later, while `io` runs, so both are
  // waited for.
  on_io([&] { task.abort(); });
  EXPECT_TRUE(pump_until([&] { return service.open_streams("v1") == 0; }));
  EXPECT_TRUE(pump_until([&] { return task.is_finished(); }));
}

TEST_F(SubscriptionTask, CarriesOnWhenTheWorkerIsGone) {
  start();
  { auto gone = std::move(channel.second); }  // the receiver is dropped: sends fail
  service.push_frame("v1", testing::frame_text("changes", "v1"));
  // The condition can't hold, so this just runs `io` for 100 ms, time for the task to take the
  // frame and fail to send its request.
  pump_until([] { return false; }, 100ms);
  EXPECT_FALSE(task.is_finished());
  EXPECT_EQ(service.open_streams("v1"), 1u);
}

TEST_F(SubscriptionTask, LogsTheStreamsOpeningAndEndWithTheRootPrivate) {
  auto host = recording::RecordingHost::create();
  start(host);
  service.close_streams("v1");
  ASSERT_TRUE(pump_until([&] { return task.is_finished(); }));

  const auto logs = host->calls_named("log");
  ASSERT_EQ(logs.size(), 2u);
  // The path travels in a list of its own and the message shows <private> in its place. The exact
  // text pins that split, as well as the level, which is info for the opening and default for the
  // end.
  EXPECT_EQ(boost::json::serialize(logs[0]),
            R"({"call":"log","area":"stream","level":"info","message":"event stream opened for <private>",)"
            R"("private":["/vaults/one"]})");
  EXPECT_EQ(boost::json::serialize(logs[1]),
            R"({"call":"log","area":"stream","level":"default","message":"event stream ended for <private>",)"
            R"("private":["/vaults/one"]})");
}

TEST_F(SubscriptionTask, AnUnreachableServiceEndsItAtOnce) {
  establish();
  // start() is no use here, as it waits for a stream to open. The live session's values are kept
  // and just the port is changed, so the failed connection is the one reason to end.
  auto transport = session->transport;
  {
    FakeService gone;  // a port that nothing listens on once it is destroyed
    transport.port = gone.port();
  }
  remote::EventSubscription subscription{kClientId, session->session_id, "v1", std::nullopt, 0};
  task = remote::spawn_task(io.get_executor(),
                            run_subscription(transport, subscription, "/vaults/one", channel.first, token));
  EXPECT_TRUE(pump_until([&] { return task.is_finished(); }, 2s));
}

// Finder hands over resolved paths; the application reports the path it was given,
// which may run through a symbolic link. Either form of a root holds its items.
TEST(RootsListForms, APathBelowEitherFormOfARootIsInside) {
  ScratchDir dir;
  std::filesystem::create_directories(dir.file("real/notes"));
  std::filesystem::create_directory_symlink(dir.file("real"), dir.file("link"));
  const std::string link = dir.file("link").string();
  // The scratch directory may itself lie behind a link, so the expected path is resolved as well
  // and not just put together from `dir`.
  const std::string real = std::filesystem::canonical(dir.file("real")).string();

  EXPECT_EQ(resolve_root(link), real);
  EXPECT_EQ(resolve_root(real), "") << "a root that is already resolved has no other form";
  EXPECT_EQ(resolve_root(dir.file("missing").string()), "") << "nothing to resolve";
  EXPECT_EQ(resolve_root(""), "");

  RootsList roots;
  // The second list runs parallel to the first: entry by entry, the resolved form of a root, or ""
  // where it has no other form.
  roots.replace({{"v1", link}, {"v2", "/elsewhere/vault"}}, {resolve_root(link), resolve_root("/elsewhere/vault")});
  struct Case {
    std::string path;
    bool holds;
    bool is_root;
  };
  // Each path is tried against both forms of v1. A trailing slash still means the root itself,
  // while "-other" shares the root's text but not its path component, so a plain prefix comparison
  // would wrongly let it in.
  const Case cases[] = {
      {link + "/a.md", true, false},
      {real + "/notes/a.md", true, false},
      {real, true, true},
      {real + "/", true, true},
      {link, true, true},
      {"/elsewhere/vault/b.md", true, false},
      {real + "-other/a.md", false, false},
      {"/nowhere/a.md", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(roots.holds(c.path), c.holds) << c.path;
    EXPECT_EQ(roots.is_root(c.path), c.is_root) << c.path;
  }
  EXPECT_EQ(roots.resolved_form(link), real);
  EXPECT_EQ(roots.resolved_form("/elsewhere/vault"), std::nullopt);
  EXPECT_EQ(roots.copy(), (Roots{{"v1", link}, {"v2", "/elsewhere/vault"}})) << "the list is kept as reported";
}

}  // namespace roots_test
}  // namespace tarnwick::finder

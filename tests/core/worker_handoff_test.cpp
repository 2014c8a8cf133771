// The worker following the application through its hand-off file: a file rewritten,
// caught half-written, a new token, a folder replaced, a watch lost and had again.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "worker_fixture.hpp"

namespace tarnwick::finder {
namespace worker_handoff_test {

using namespace std::chrono_literals;
using testing::FakeService;
using worker_fixture::WorkerTest;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::size_t roots_queries(const FakeService& service) { return service.queries("fileManager.roots").size(); }

// When each roots query reached the service.
std::vector<Clock::time_point> roots_query_times(const FakeService& service) {
  std::vector<Clock::time_point> out;
  for (const auto& call : service.calls_to("/v1/query")) {
    if (call.json.is_object() && call.json.at("query").at("type") == "fileManager.roots") out.push_back(call.at);
  }
  return out;
}

class WorkerHandoffTest : public WorkerTest {
 protected:
  // The hand-off file in a folder of its own, which a test may replace.
  fs::path folder = dir.file("app");
  fs::path handoff = folder / "handoff.json";

  void start_in_folder(Timing timing) {
    fs::create_directories(folder);
    service.write_handoff(handoff);
    start(timing, handoff.string());
    ASSERT_TRUE(service.wait_for([&] { return service.open_streams() == 2; }));
  }
};

// A file caught while the application writes it, or gone for a moment, names no
// service: the session and its streams stay, and the finished file changes nothing.
TEST_F(WorkerHandoffTest, AFileThatCannotBeReadIsNoNewsForTheSession) {
  const std::string full = service.handoff_text();
  struct Case {
    const char* name;
    std::function<void()> spoil;
  };
  const Case cases[] = {
      {"half written", [&] { write_file(handoff, full.substr(0, full.size() / 2)); }},
      {"empty", [&] { write_file(handoff, ""); }},
      {"not JSON", [&] { write_file(handoff, "baseUrl=http://127.0.0.1"); }},
      {"removed", [&] { fs::remove(handoff); }},
  };
  start_in_folder(fast());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = roots_queries(service);
    c.spoil();
    // Each change asks for the roots once the file settled: on the session still.
    ASSERT_TRUE(service.wait_for([&] { return roots_queries(service) > before; }));
    const std::size_t spoiled = roots_queries(service);
    write_file(handoff, full);
    ASSERT_TRUE(service.wait_for([&] { return roots_queries(service) > spoiled; }));
    EXPECT_EQ(service.handshakes(), 1u);
    EXPECT_EQ(service.streams_opened(), 2u);
    EXPECT_EQ(service.open_streams(), 2u);
  }
}

// Another token on the same port is another service: the application handed out a
// new one. The session and the streams are made again with it.
TEST_F(WorkerHandoffTest, ANewTokenOnTheSamePortIsANewSession) {
  start_in_folder(fast());
  const std::string token = "another-token";
  service.accept_token(token);
  write_file(handoff, R"({"baseUrl":"http://127.0.0.1:)" + std::to_string(service.port()) +
                          R"(","protocolVersion":1,"token":")" + token + R"("})");

  ASSERT_TRUE(service.wait_for([&] { return service.handshakes() == 2; }));
  bool bearer = false;
  const auto handshakes = service.calls_to("/v1/handshake");
  for (const auto& [name, value] : handshakes.back().headers) {
    if (name == "Authorization" || name == "authorization") bearer = value == "Bearer " + token;
  }
  EXPECT_TRUE(bearer) << "the second handshake presents the new token";
  EXPECT_TRUE(service.wait_for([&] { return service.streams_opened() == 4 && service.open_streams() == 2; }))
      << "the streams opened with the old token start afresh";
}

// The roots are asked for once the file has settled, not at the first sign of a
// change: an application writing its file in steps costs one refresh.
TEST_F(WorkerHandoffTest, AChangeIsFollowedOnceTheFileHasSettled) {
  start_in_folder(fast());  // roots every 60 s: only the change asks for them
  const std::size_t before = roots_queries(service);
  const auto written = Clock::now();
  service.write_handoff(handoff);
  ASSERT_TRUE(service.wait_for([&] { return roots_queries(service) > before; }));
  EXPECT_GE(roots_query_times(service).at(before) - written, 100ms);
}

// Changes that keep coming neither put the refresh off for good nor make one each.
TEST_F(WorkerHandoffTest, ChangesCloseTogetherAreOneRefreshAndDoNotPutItOff) {
  start_in_folder(fast());
  const std::size_t before = roots_queries(service);
  const auto until = Clock::now() + 1200ms;
  while (Clock::now() < until) {
    service.write_handoff(handoff);
    std::this_thread::sleep_for(40ms);  // the pace of the writes is the test's input
  }
  const std::size_t during = roots_queries(service) - before;
  EXPECT_GE(during, 1u) << "the refresh waited for the changes to stop";
  EXPECT_LE(during, 14u) << "a refresh for every change";
}

// The vaults whose streams the service refuses: 64 of them, listed before the one a
// person looks at.
class RefusedStreamsTest : public WorkerHandoffTest {
 protected:
  std::set<std::string> refused;

  // Started with the refused vaults listed first, once each has been tried.
  void start_behind_refused(std::chrono::milliseconds roots_interval) {
    std::vector<protocol::FileManagerRoot> roots;
    for (int i = 0; i < 64; ++i) {  // as many as streams may run
      const std::string vault = "refused" + std::to_string(i);
      refused.insert(vault);
      roots.push_back({vault, "/vaults/refused" + std::to_string(i)});
    }
    roots.push_back({"v1", "/vaults/one"});
    service.set_roots(roots);
    service.refuse_streams(refused);
    Timing timing = fast();
    timing.roots_interval = roots_interval;
    fs::create_directories(folder);
    service.write_handoff(handoff);
    start(timing, handoff.string());
    ASSERT_TRUE(service.wait_for([&] { return attempts() >= refused.size(); }));
  }

  std::size_t attempts() const {
    std::size_t count = 0;
    for (const auto& stream : service.streams()) count += refused.contains(stream.vault) ? 1 : 0;
    return count;
  }
};

// Refused streams give up their places under the cap: the vault listed after them has
// its stream by the second roots reply. (Before, they took every place at each reply
// and it never had one.)
TEST_F(RefusedStreamsTest, LeaveTheirPlacesToVaultsNotYetTried) {
  start_behind_refused(300ms);
  const std::size_t replies = roots_queries(service);
  ASSERT_TRUE(service.wait_for([&] { return service.open_streams("v1") == 1; }, 5s));
  EXPECT_LE(roots_queries(service), replies + 2);
}

// The hand-off file rewritten every 100 ms brings a roots reply after each settled
// write; the refused streams are still tried no more often than the roots interval
// allows, with the wait doubling after each refusal. (Before, each reply tried them
// all: 896 attempts in these 4 s.)
TEST_F(RefusedStreamsTest, AreRetriedAtTheRootsPeriodHoweverOftenRootsCome) {
  start_behind_refused(1s);
  const std::size_t replies = roots_queries(service);
  const auto until = Clock::now() + 4s;
  while (Clock::now() < until) {
    service.write_handoff(handoff);
    std::this_thread::sleep_for(100ms);  // the pace of the writes is the test's input
  }
  EXPECT_GE(roots_queries(service) - replies, 8u) << "the rewrites brought roots replies";
  // In 4 s after the first try: retries 1 s and then 2 s after it, at most.
  EXPECT_LE(attempts(), 3 * refused.size());
  EXPECT_EQ(service.open_streams("v1"), 1u);
}

// The folder holding the file is replaced while the old service still answers; the
// new file names another. The extension follows the new one.
TEST_F(WorkerHandoffTest, AReplacedFolderIsFollowedToTheServiceItNames) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& folder, const FakeService& next, const fs::path& scratch)> replace;
  };
  const Case cases[] = {
      {"moved aside, a new folder",
       [](const fs::path& folder, const FakeService& next, const fs::path& scratch) {
         fs::rename(folder, scratch / "aside");
         fs::create_directory(folder);
         next.write_handoff(folder / "handoff.json");
       }},
      {"replaced by a link",
       [](const fs::path& folder, const FakeService& next, const fs::path& scratch) {
         fs::create_directory(scratch / "elsewhere");
         next.write_handoff(scratch / "elsewhere" / "handoff.json");
         fs::rename(folder, scratch / "aside");
         fs::create_directory_symlink(scratch / "elsewhere", folder);
       }},
      {"replaced by a file, then a folder",
       [](const fs::path& folder, const FakeService& next, const fs::path& scratch) {
         fs::rename(folder, scratch / "aside");
         write_file(folder, "not a folder");
         std::this_thread::sleep_for(50ms);  // a moment as a file, for the watch to see
         fs::remove(folder);
         fs::create_directory(folder);
         next.write_handoff(folder / "handoff.json");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScratchDir scratch;
    FakeService next;
    next.set_roots({{"v1", "/vaults/one"}, {"v2", "/vaults/two"}});
    Timing timing = fast();
    timing.roots_interval = 300ms;  // a watch lost with the folder is had again at a refresh
    start_in_folder(timing);

    c.replace(folder, next, scratch.path());
    EXPECT_TRUE(next.wait_for([&] { return next.handshakes() == 1 && next.open_streams() == 2; }, 5s));
    EXPECT_TRUE(service.wait_for([&] { return service.open_connections() == 0; })) << "the old service is let go";

    token.cancel();
    thread.join();
    fs::remove_all(folder);
    token = remote::CancelToken();
  }
}

// A watch lost with its folder is had again at the next roots refresh: from then on a
// change is followed at once, not at the refresh after.
TEST_F(WorkerHandoffTest, AWatchLostWithItsFolderIsHadAgainAtTheNextRefresh) {
  Timing timing = fast();
  timing.roots_interval = 2s;
  start_in_folder(timing);
  fs::remove_all(folder);
  fs::create_directory(folder);
  const std::size_t before = roots_queries(service);
  ASSERT_TRUE(service.wait_for([&] { return roots_queries(service) > before; })) << "a roots refresh";

  FakeService next;
  next.set_roots({{"v1", "/vaults/one"}});
  const auto written = Clock::now();
  next.write_handoff(handoff);
  ASSERT_TRUE(next.wait_for([&] { return next.handshakes() == 1; }, 5s));
  EXPECT_LT(next.calls_to("/v1/handshake").at(0).at - written, 1s) << "followed only at the refresh after";
}

}  // namespace worker_handoff_test
}  // namespace tarnwick::finder

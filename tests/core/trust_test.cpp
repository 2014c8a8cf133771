// The extension talks only to a service of its own user, through a hand-off file no
// other user could have written: whatever else stands at the port or at the path,
// the token goes nowhere, and the log says once why there is no session.

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "real_worker_fixture.hpp"
#include "support/other_user.hpp"

namespace tarnwick::finder {
namespace trust_test {

using namespace std::chrono_literals;
using fixture::RealWorkerTest;
using testing::FakeService;

class TrustTest : public RealWorkerTest {
 protected:
  // The session area's log messages so far.
  std::vector<std::string> session_log() const {
    std::vector<std::string> said;
    for (const auto& call : host->calls_named("log")) {
      if (call.at("area") == "session") said.emplace_back(call.at("message").as_string());
    }
    return said;
  }

  std::size_t count_of(const std::string& message) const {
    std::size_t seen = 0;
    for (const auto& said : session_log()) seen += said == message ? 1 : 0;
    return seen;
  }
};

TEST_F(TrustTest, AServicePortHeldByAnotherUserGetsNoByteAndTheLogSaysWhyOnce) {
  const auto uid = testing::other_user();
  if (!uid) GTEST_SKIP() << testing::kNeedsRoot;
  testing::OtherUsersListener listener(*uid);
  const std::string token = "token-for-the-users-own-service";
  std::ofstream(handoff, std::ios::binary | std::ios::trunc)
      << R"({"baseUrl":"http://127.0.0.1:)" << listener.port() << R"(","protocolVersion":1,"token":")" << token
      << R"("})";
  ::chmod(handoff.c_str(), 0600);
  use_timing(quick_refreshes());
  create_quiet();
  ASSERT_TRUE(wait_for_roots_refreshes_in_vain(3));

  const std::string why = "no session: handshake: Transport: port " + std::to_string(listener.port()) +
                          " is held by another user (uid " + std::to_string(*uid) + "); nothing was sent";
  EXPECT_EQ(count_of(why), 1u) << "once, however often the worker tries";
  EXPECT_EQ(listener.bytes_received(10s), std::optional<std::size_t>(0)) << "bytes reached the other user";
  EXPECT_GE(listener.connections(), 3u) << "each refresh connected, and was refused before writing";
}

TEST_F(TrustTest, AHandoffFileOthersMayWriteIsNotUsedAndTheLogSaysWhyOnce) {
  service.write_handoff(handoff);
  ASSERT_EQ(::chmod(handoff.c_str(), 0620), 0);
  use_timing(quick_refreshes());
  create_quiet();
  ASSERT_TRUE(wait_for_roots_refreshes_in_vain(3));

  EXPECT_EQ(count_of("no session: the hand-off file is not used: it is writable by others"), 1u);
  EXPECT_EQ(service.handshakes(), 0u);

  ASSERT_EQ(::chmod(handoff.c_str(), 0600), 0);
  EXPECT_TRUE(service.wait_for([&] { return service.open_streams("v1") == 1; }, 10s)) << "used once it is fixed";
}

TEST_F(TrustTest, AHandoffFileOthersMayReadIsUsedAndLoggedOnce) {
  service.write_handoff(handoff);
  ASSERT_EQ(::chmod(handoff.c_str(), 0644), 0);
  const ObjectId id = create_quiet();
  ASSERT_TRUE(service.wait_for([&] { return service.open_streams("v1") == 1; }, 10s));
  const std::size_t handshakes = service.handshakes();
  service.fault_next("/v1/query", 1, testing::Reply::status(503, "busy"));
  request_badge(id, kNote);
  ASSERT_TRUE(service.wait_for([&] { return service.handshakes() > handshakes; }, 10s)) << "a second session";
  ASSERT_TRUE(host->wait_for_calls(
      [](const std::vector<boost::json::object>& calls) {
        std::size_t sessions = 0;
        for (const auto& call : calls) {
          sessions += call.at("call") == "log" && call.at("message") == "session established: <private>" ? 1 : 0;
        }
        return sessions >= 2;
      },
      10s));

  EXPECT_EQ(count_of("the hand-off file is readable by other users, and so is its token: it should be mode 0600"), 1u)
      << "once, not at every session";
}

// While the application runs, the folder watch sees every change of the file: one put
// in its place by another user is no news of any service, and the session stays with
// the user's own.
TEST_F(TrustTest, AHandoffFileSwappedInByAnotherUserIsNotFollowed) {
  const auto uid = testing::other_user();
  if (!uid) GTEST_SKIP() << testing::kNeedsRoot;
  use_timing(quick_refreshes());
  service.write_handoff(handoff);
  create_quiet();
  ASSERT_TRUE(service.wait_for([&] { return service.open_streams("v1") == 1; }, 10s));

  FakeService theirs;
  theirs.set_roots({{"v1", kRoot}});
  const auto placed = dir.file("theirs.json");
  theirs.write_handoff(placed);
  ASSERT_EQ(::chown(placed.c_str(), *uid, static_cast<gid_t>(-1)), 0);
  ASSERT_EQ(::rename(placed.c_str(), handoff.c_str()), 0);
  const std::size_t refreshes = service.queries("fileManager.roots").size();
  ASSERT_TRUE(service.wait_for([&] { return service.queries("fileManager.roots").size() >= refreshes + 3; }, 10s))
      << "the user's own service is still asked";

  EXPECT_EQ(theirs.handshakes(), 0u);
  EXPECT_EQ(service.handshakes(), 1u);
  EXPECT_EQ(count_of("session lost: the hand-off file names another service"), 0u);
}

}  // namespace trust_test
}  // namespace tarnwick::finder

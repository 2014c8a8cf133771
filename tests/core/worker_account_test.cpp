// The worker in a process whose uid has no entry in the password database, as in a
// fresh container: a child of the test takes such a uid (the test runs as root) and
// executes this program again, which then plays the extension's process before
// GTest starts. An absolute hand-off path needs no home: the worker starts and shakes
// hands with the service, which the child runs itself (the worker talks only to a
// service of its own uid). A relative one cannot be found: the worker logs why, once.

#include <grp.h>
#include <pwd.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "core/finder.hpp"
#include "core/worker.hpp"
#include "hosts/recording/host.hpp"
#include "support/fake_service.hpp"

namespace tarnwick::finder {
namespace worker_account_test {

using namespace std::chrono_literals;
using recording::RecordingHost;
using testing::FakeService;
using testing::ScratchDir;

// The hand-off value the child is to start its worker with, from its environment.
constexpr const char* kChildVariable = "TW_TEST_WORKER_WITHOUT_ACCOUNT";
// Set when the child is also to run the service, writing its hand-off file there.
constexpr const char* kServeVariable = "TW_TEST_WORKER_WITHOUT_ACCOUNT_SERVES";
// The child's exit status when the worker shook hands with its service.
constexpr int kShookHands = 0;
constexpr int kNoHandshake = 5;

// The child's part: runs the worker thread as the extension does, with a recording
// host, and prints each error it logs on a line of its own. Without a service it
// returns when the worker does (at once when it cannot start); with one, it exits
// kShookHands once the worker has shaken hands, kNoHandshake after 10 s without.
[[noreturn]] void play_the_extension(const std::string& handoff_value, bool serves) {
  std::optional<FakeService> service;
  if (serves) {
    service.emplace();
    service->set_roots({{"v1", "/vaults/one"}});
    service->write_handoff(handoff_value);
    std::thread([service = &*service] {
      const bool shook = service->wait_for([&] { return service->handshakes() >= 1; }, 10s);
      std::fflush(stdout);
      std::_Exit(shook ? kShookHands : kNoHandshake);
    }).detach();
  }
  auto host = RecordingHost::create(RecordingHost::MainQueue::OnDemand);
  auto [tx, rx] = RequestChannel::make();
  host->set_listener([](const boost::json::object& call) {
    // What goes wrong, not the session's progress, which may be logged before the
    // child is ended.
    if (call.at("call") != "log" || call.at("level") != "error") return;
    std::printf("%s\n", boost::json::serialize(call.at("message")).c_str());
    std::fflush(stdout);
  });
  Timing timing;
  timing.roots_interval = 60s;
  run_worker_thread(WorkerStart{
      handoff_value, std::make_shared<RootsList>(), tx, std::move(rx), remote::CancelToken{}, host, timing, {}});
  std::fflush(stdout);
  std::_Exit(0);
}

// Before main: the child of a test plays the extension instead of running tests.
const bool g_child = [] {
  if (const char* value = std::getenv(kChildVariable)) play_the_extension(value, std::getenv(kServeVariable));
  return false;
}();

// A uid and gid that the password and group databases do not know.
uid_t unknown_uid() {
  uid_t uid = 4'242'420;
  while (::getpwuid(uid) != nullptr || ::getgrgid(static_cast<gid_t>(uid)) != nullptr) ++uid;
  return uid;
}

// The child of a test, under a uid without an entry, its output on a pipe.
class AccountlessChild {
 public:
  explicit AccountlessChild(const std::string& handoff_value, bool serves = false) {
    const uid_t uid = unknown_uid();
    // Everything the child needs is made before fork: after it, only calls that
    // are safe in the child of a threaded process.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string variable = std::string(kChildVariable) + "=" + handoff_value;
    std::vector<char*> argv{const_cast<char*>(self.c_str()), nullptr};
    const std::string serve = std::string(kServeVariable) + "=1";
    std::vector<char*> envp{const_cast<char*>(variable.c_str()), const_cast<char*>("LANG=C.UTF-8")};
    if (serves) envp.push_back(const_cast<char*>(serve.c_str()));
    envp.push_back(nullptr);
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], STDOUT_FILENO);
      ::close(fds[0]);
      ::close(fds[1]);
      if (::setgroups(0, nullptr) != 0 || ::setgid(static_cast<gid_t>(uid)) != 0 || ::setuid(uid) != 0) ::_exit(3);
      ::execve(self.c_str(), argv.data(), envp.data());
      ::_exit(4);
    }
    ::close(fds[1]);
    output_ = ::fdopen(fds[0], "r");
  }
  ~AccountlessChild() {
    end();
    if (output_ != nullptr) std::fclose(output_);
  }
  AccountlessChild(const AccountlessChild&) = delete;
  AccountlessChild& operator=(const AccountlessChild&) = delete;

  bool started() const { return pid_ > 0 && output_ != nullptr; }

  // Ends the child if it still runs; its exit status, or the signal that ended it
  // as 128 + signal.
  int end() {
    if (pid_ <= 0) return status_;
    ::kill(pid_, SIGKILL);
    return wait();
  }
  int wait() {
    if (pid_ <= 0) return status_;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return status_;
  }
  // Every line it printed, once it has ended.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    char line[4096];
    while (output_ != nullptr && std::fgets(line, sizeof line, output_) != nullptr) {
      std::string text(line);
      if (text.ends_with('\n')) text.pop_back();
      out.push_back(std::move(text));
    }
    return out;
  }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  FILE* output_ = nullptr;
};

class WorkerWithoutAnAccount : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "taking a uid without a password entry needs root";
    // The scratch folder is the child's own, as a user's folder is: it writes the
    // hand-off file there.
    const uid_t uid = unknown_uid();
    ASSERT_EQ(::chown(dir.path().c_str(), uid, static_cast<gid_t>(uid)), 0);
    std::filesystem::permissions(dir.path(), std::filesystem::perms(0700));
  }

  FakeService service;
  ScratchDir dir;
};

TEST_F(WorkerWithoutAnAccount, StartsWithAnAbsoluteHandoffPath) {
  AccountlessChild child(dir.file("handoff.json").string(), /*serves=*/true);
  ASSERT_TRUE(child.started());
  EXPECT_EQ(child.wait(), kShookHands) << "no handshake from the worker";
  EXPECT_EQ(child.lines(), std::vector<std::string>{}) << "it logged no error";
}

TEST_F(WorkerWithoutAnAccount, SaysOnceWhyItCannotFindARelativeHandoffPath) {
  AccountlessChild child("Library/handoff.json");
  ASSERT_TRUE(child.started());
  EXPECT_EQ(child.wait(), 0) << "the worker thread returned at once";
  const auto lines = child.lines();
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_NE(lines[0].find("the worker does not start: uid "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(" has no home directory in the password database"), std::string::npos) << lines[0];
  EXPECT_EQ(service.handshakes(), 0u);
}

}  // namespace worker_account_test
}  // namespace tarnwick::finder

// The worker with roots that cannot be trusted to answer or to mean one folder: a
// root on a file system that never answers, and roots that are empty, relative or
// full of "." and "..".

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "worker_fixture.hpp"

namespace tarnwick::finder {
namespace worker_roots_test {

using namespace std::chrono_literals;
using protocol::FileManagerRoot;
using worker_fixture::WorkerTest;
using Roots = std::vector<FileManagerRoot>;

#ifdef TW_HOLD_FS
// tw-hold-fs mounted on a folder: its root answers, every lookup below it sleeps until
// the daemon ends. Ending it fails the waiting calls, and the folder is unmounted.
class HeldMount {
 public:
  explicit HeldMount(std::filesystem::path at) : at_(std::move(at)) {
    std::filesystem::create_directories(at_);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl(TW_HOLD_FS, TW_HOLD_FS, at_.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Mounted once the folder is another file system than its parent's.
    struct stat parent {};
    ::stat(at_.parent_path().c_str(), &parent);
    for (int i = 0; i < 200 && pid_ > 0; ++i) {
      struct stat mounted {};
      if (::stat(at_.c_str(), &mounted) == 0 && mounted.st_dev != parent.st_dev) {
        up_ = true;
        break;
      }
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;  // could not mount (no /dev/fuse, no permission)
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
  }
  ~HeldMount() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::umount2(at_.c_str(), MNT_DETACH);
  }
  HeldMount(const HeldMount&) = delete;
  HeldMount& operator=(const HeldMount&) = delete;

  bool up() const { return up_; }

 private:
  std::filesystem::path at_;
  pid_t pid_ = -1;
  bool up_ = false;
};

class HeldRoot : public WorkerTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting tw-hold-fs needs root";
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
    mount.emplace(dir.file("held"));
    if (!mount->up()) GTEST_SKIP() << "tw-hold-fs could not mount";
  }
  void TearDown() override { mount.reset(); }  // before the worker is joined: its helpers wake

  std::optional<HeldMount> mount;
};

// A vault on a file system that never answers costs nothing but its own badges: the
// healthy vault is badged, at its resolved path too, and the worker ends when told.
TEST_F(HeldRoot, ARootThatNeverResolvesHoldsNeitherTheOtherVaultsNorTheEnd) {
  std::filesystem::create_directories(dir.file("real"));
  std::filesystem::create_directory_symlink(dir.file("real"), dir.file("link"));
  const std::string real_note = std::filesystem::canonical(dir.file("real")).string() + "/a.md";
  const std::string held = dir.file("held").string() + "/vault";
  service.set_roots({{"v1", held}, {"v2", dir.file("link").string()}, {"v3", held + "/../other"}});
  service.set_badge(real_note, "conflict");
  service.set_badge(held + "/b.md", "unsaved");
  start();
  ASSERT_TRUE(service.wait_for([&] { return service.open_streams() == 3; }, 3s));

  send(Request::Badge{real_note});
  EXPECT_TRUE(wait_for_badge(real_note, "conflict", 3s)) << "the linked vault is badged under its real path";
  send(Request::Badge{held + "/b.md"});
  EXPECT_TRUE(wait_for_badge(held + "/b.md", "unsaved", 3s)) << "the held root is used as listed";

  // Folders on the held mount outside every vault are resolved, as any folder shown
  // outside the vaults, on a helper that never comes back: the others are answered.
  for (int i = 0; i < 4; ++i) send(Request::Badge{dir.file("held").string() + "/f" + std::to_string(i) + "/c.md"});
  service.set_badge(real_note, "unsaved");
  send(Request::VaultChanged{dir.file("link").string()});
  EXPECT_TRUE(wait_for_badge(real_note, "unsaved", 3s)) << "a change while folders are held";

  // A refresh of the roots asks the held one no more: the worker goes on at once.
  service.set_roots({{"v1", held}, {"v2", dir.file("link").string()}});
  send(Request::HandoffChanged{});
  ASSERT_TRUE(service.wait_for([&] { return service.open_streams() == 2; }, 3s));

  const auto asked = std::chrono::steady_clock::now();
  token.cancel();
  const bool quit = service.wait_for([&] { return ended.load(); }, 3s);
  EXPECT_TRUE(quit) << "the worker thread did not end";
  if (quit) {
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
  }
}
#else
TEST(HeldRoot, ARootThatNeverResolvesHoldsNeitherTheOtherVaultsNorTheEnd) {
  GTEST_SKIP() << "built without libfuse3: no tw-hold-fs";
}
#endif

// Roots are used only when absolute: an empty one would hold every path, a relative
// one the file manager's working directory. "." and ".." are worked out as text.
TEST_F(WorkerTest, EmptyAndRelativeRootsAreDroppedAndDotsWorkedOutAsText) {
  service.set_roots({{"v0", ""},
                     {"v1", "/vaults/x/../one"},
                     {"v2", "notes"},
                     {"v3", "."},
                     {"v4", "/vaults/two/./"},
                     {"v5", "/vaults/three/../../srv/notes"}});
  service.set_badge("/vaults/one/a.md", "conflict");
  start();
  ASSERT_TRUE(service.wait_for([&] { return service.open_streams() == 3; }, 3s));
  EXPECT_EQ(roots->copy(), (Roots{{"v1", "/vaults/one"}, {"v4", "/vaults/two"}, {"v5", "/srv/notes"}}));
  EXPECT_EQ(service.open_streams("v0") + service.open_streams("v2") + service.open_streams("v3"), 0u);

  send(Request::Badge{"/vaults/one/a.md"});
  ASSERT_TRUE(wait_for_badge("/vaults/one/a.md", "conflict"));
  send(Request::Badge{"/elsewhere/b.md"});
  send(Request::Badge{std::filesystem::current_path().string() + "/notes/c.md"});
  send(Request::Badge{"/vaults/x/d.md"});
  EXPECT_TRUE(next_query_holds_only(1, "/vaults/two/e.md")) << "no root holds the paths asked before it";
}

}  // namespace worker_roots_test
}  // namespace tarnwick::finder

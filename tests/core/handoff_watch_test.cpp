#include "core/handoff_watch.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "support/fake_service.hpp"
#include "support/process.hpp"

namespace tarnwick::finder {
namespace handoff_watch_test {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ScratchDir;

// Far beyond what a local event takes: only a broken watch waits this long.
constexpr auto kEventBound = 10s;

// Writes `text` as the whole file, creating it when missing; closed on return.
void write_file(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Writes `text` over the start of an existing file without truncating or replacing it.
void write_in_place(const fs::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

// The usual atomic write: a temporary file beside the target, renamed over it.
void write_and_rename(const fs::path& path, std::string_view text) {
  const fs::path temporary = path.string() + ".tmp";
  write_file(temporary, text);
  fs::rename(temporary, path);
}

using testing::open_descriptors;

// One changed() spawned on the context and run to its first suspension, so that
// what the test does next happens while it waits.
class Wait {
 public:
  Wait(asio::io_context& io, HandoffWatch& watch) : io_(io) {
    asio::co_spawn(io, watch.changed(), [outcome = outcome_](std::exception_ptr error, bool value) {
      outcome->done = true;
      outcome->error = error;
      outcome->value = value;
    });
    io_.restart();
    io_.poll();
  }

  bool done() const { return outcome_->done; }

  // Runs the context until the wait ends; its result, or what it threw.
  bool result() {
    const auto deadline = std::chrono::steady_clock::now() + kEventBound;
    while (!outcome_->done && std::chrono::steady_clock::now() < deadline) {
      io_.restart();
      io_.run_one_until(deadline);
    }
    if (!outcome_->done) throw std::runtime_error("the wait did not end in time");
    if (outcome_->error) std::rethrow_exception(outcome_->error);
    return outcome_->value;
  }

 private:
  struct Outcome {
    bool done = false;
    std::exception_ptr error;
    bool value = false;
  };
  asio::io_context& io_;
  std::shared_ptr<Outcome> outcome_ = std::make_shared<Outcome>();
};

class HandoffWatchTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directory(folder_); }

  std::unique_ptr<HandoffWatch> start() { return HandoffWatch::start(io_.get_executor(), file_.string()); }

  // The process's open descriptors once the context has opened its own (its reactor,
  // on first use), so that only the watch's make a difference.
  std::size_t descriptors_without_a_watch() {
    asio::steady_timer first_use(io_);
    return open_descriptors();
  }

  ScratchDir scratch_;
  // A folder of its own below the scratch directory, so tests can remove it.
  fs::path folder_ = scratch_.file("TarnWick");
  fs::path file_ = folder_ / "handoff.json";
  asio::io_context io_;
};

// --- Each way the file changes wakes a waiting wait ---

struct ChangeCase {
  const char* name;
  bool exists_before;
  std::function<void(const fs::path&)> change;
  friend void PrintTo(const ChangeCase& c, std::ostream* out) { *out << c.name; }
};

class HandoffWatchChange : public HandoffWatchTest, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(HandoffWatchChange, WakesTheWait) {
  const auto& c = GetParam();
  if (c.exists_before) write_file(file_, R"({"old":1})");
  auto watch = start();
  ASSERT_NE(watch, nullptr);

  Wait wait(io_, *watch);
  ASSERT_FALSE(wait.done()) << "nothing has changed yet";
  c.change(file_);
  EXPECT_TRUE(wait.result());
}

const ChangeCase kChangeCases[] = {
    {"Created", false, [](const fs::path& p) { write_file(p, "{}"); }},
    {"WrittenInPlaceAndClosed", true, [](const fs::path& p) { write_in_place(p, R"({"new":2})"); }},
    {"RenamedIntoPlace", true, [](const fs::path& p) { write_and_rename(p, R"({"new":2})"); }},
    {"RenamedIntoPlaceFirstTime", false, [](const fs::path& p) { write_and_rename(p, "{}"); }},
    {"Removed", true, [](const fs::path& p) { fs::remove(p); }},
    {"RenamedAway", true, [](const fs::path& p) { fs::rename(p, p.string() + ".old"); }},
};

INSTANTIATE_TEST_SUITE_P(HandoffWatch, HandoffWatchChange, ::testing::ValuesIn(kChangeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Only the file's own name counts ---

TEST_F(HandoffWatchTest, OtherNamesInTheFolderDoNotCountThenTheFileDoes) {
  auto watch = start();
  ASSERT_NE(watch, nullptr);

  // Names that share a prefix or suffix with the file's, and a temporary file that
  // is never renamed into place. The kernel queues each event before the call that
  // caused it returns, so the wait's first drain sees them all.
  write_file(folder_ / "other.json", "{}");
  write_file(folder_ / "handoff.json.tmp", "{}");
  write_file(folder_ / "handoff.jso", "{}");
  write_file(folder_ / "xhandoff.json", "{}");
  fs::rename(folder_ / "other.json", folder_ / "renamed.json");
  fs::remove(folder_ / "renamed.json");
  fs::create_directory(folder_ / "sub");
  write_file(folder_ / "sub" / "handoff.json", "{}");

  Wait wait(io_, *watch);
  EXPECT_FALSE(wait.done()) << "another name woke the wait";
  write_file(file_, "{}");
  EXPECT_TRUE(wait.result());
}

// --- Several changes together make one report; a later change makes another ---

TEST_F(HandoffWatchTest, ABurstIsOneReportAndALaterChangeIsReportedAgain) {
  auto watch = start();
  ASSERT_NE(watch, nullptr);
  for (int i = 0; i < 200; ++i) write_and_rename(file_, std::to_string(i));

  EXPECT_TRUE(Wait(io_, *watch).result());
  Wait next(io_, *watch);
  EXPECT_FALSE(next.done()) << "the burst was drained by the first wait";
  write_in_place(file_, "later");
  EXPECT_TRUE(next.result());
}

TEST_F(HandoffWatchTest, MoreEventsThanTheQueueHoldsStillReport) {
  // Past the kernel's queue an overflow record stands for what was dropped, and
  // counts as a change: here every event dropped is another name's.
  std::ifstream limit_file("/proc/sys/fs/inotify/max_queued_events");
  int limit = 0;
  if (!(limit_file >> limit) || limit > 100000) GTEST_SKIP() << "no inotify queue limit to reach";
  auto watch = start();
  ASSERT_NE(watch, nullptr);
  write_file(folder_ / "a", "x");
  for (int i = 0; i <= limit / 2; ++i) {  // two events per rename
    fs::rename(folder_ / "a", folder_ / "b");
    fs::rename(folder_ / "b", folder_ / "a");
  }

  EXPECT_TRUE(Wait(io_, *watch).result());
}

// --- No watch to be had ---

struct NoWatchCase {
  const char* name;
  std::function<fs::path(const fs::path& scratch)> file;
  friend void PrintTo(const NoWatchCase& c, std::ostream* out) { *out << c.name; }
};

class HandoffWatchNone : public ::testing::TestWithParam<NoWatchCase> {};

TEST_P(HandoffWatchNone, StartGivesNothing) {
  ScratchDir scratch;
  asio::io_context io;
  EXPECT_EQ(HandoffWatch::start(io.get_executor(), GetParam().file(scratch.path()).string()), nullptr);
}

const NoWatchCase kNoWatchCases[] = {
    {"FolderMissing", [](const fs::path& s) { return s / "missing" / "handoff.json"; }},
    {"FileWhereTheFolderShouldBe",
     [](const fs::path& s) {
       write_file(s / "plain", "");
       return s / "plain" / "handoff.json";
     }},
    {"NoFileName", [](const fs::path& s) { return fs::path(s.string() + "/"); }},
};

INSTANTIATE_TEST_SUITE_P(HandoffWatch, HandoffWatchNone, ::testing::ValuesIn(kNoWatchCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- The folder going ends the watch ---

struct FolderGoneCase {
  const char* name;
  std::function<void(const fs::path& folder)> remove;
  friend void PrintTo(const FolderGoneCase& c, std::ostream* out) { *out << c.name; }
};

class HandoffWatchFolderGone : public HandoffWatchTest, public ::testing::WithParamInterface<FolderGoneCase> {};

TEST_P(HandoffWatchFolderGone, EndsTheWatch) {
  write_file(file_, "{}");
  auto watch = start();
  ASSERT_NE(watch, nullptr);

  Wait wait(io_, *watch);
  GetParam().remove(folder_);
  // The file may go first (removal empties the folder), reported as a change; the
  // end follows.
  bool reported = wait.result();
  for (int i = 0; i < 3 && reported; ++i) reported = Wait(io_, *watch).result();
  EXPECT_FALSE(reported);
  EXPECT_FALSE(Wait(io_, *watch).result()) << "an ended watch stays ended";
}

const FolderGoneCase kFolderGoneCases[] = {
    {"Removed", [](const fs::path& f) { fs::remove_all(f); }},
    {"Renamed", [](const fs::path& f) { fs::rename(f, f.string() + "-moved"); }},
};

INSTANTIATE_TEST_SUITE_P(HandoffWatch, HandoffWatchFolderGone, ::testing::ValuesIn(kFolderGoneCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Cancellation and lifetime ---

TEST_F(HandoffWatchTest, AWaitThatLosesARaceLeavesNothingPendingAndLosesNoChange) {
  using namespace asio::experimental::awaitable_operators;
  auto watch = start();
  ASSERT_NE(watch, nullptr);

  std::size_t winner = 99;
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
        auto outcome = co_await (watch->changed() || timer.async_wait(asio::use_awaitable));
        winner = outcome.index();
      },
      asio::detached);
  // Returns only once no work is left: a wait still registered with the context
  // would keep it running to the bound.
  io_.run_for(kEventBound);
  EXPECT_TRUE(io_.stopped()) << "the lost wait left an operation pending";
  EXPECT_EQ(winner, 1U);

  // The watch still works, and a change made after the race is not lost.
  write_file(file_, "{}");
  EXPECT_TRUE(Wait(io_, *watch).result());
}

TEST_F(HandoffWatchTest, ARaceItWinsCancelsTheOtherSide) {
  using namespace asio::experimental::awaitable_operators;
  auto watch = start();
  ASSERT_NE(watch, nullptr);

  std::variant<bool, std::monostate> outcome{std::monostate{}};
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, kEventBound);
        outcome = co_await (watch->changed() || timer.async_wait(asio::use_awaitable));
      },
      asio::detached);
  io_.poll();
  write_file(file_, "{}");
  io_.run_for(kEventBound);
  EXPECT_TRUE(io_.stopped());
  ASSERT_EQ(outcome.index(), 0U);
  EXPECT_TRUE(std::get<0>(outcome));
}

TEST_F(HandoffWatchTest, DestroyingTheWatchClosesItsDescriptors) {
  const std::size_t before = descriptors_without_a_watch();
  auto watch = start();
  ASSERT_NE(watch, nullptr);
  EXPECT_GT(open_descriptors(), before);
  watch.reset();
  EXPECT_EQ(open_descriptors(), before);
}

TEST_F(HandoffWatchTest, DestroyingTheWatchUnderAWaitAbortsItAndClosesItsDescriptors) {
  const std::size_t before = descriptors_without_a_watch();
  auto watch = start();
  ASSERT_NE(watch, nullptr);
  Wait wait(io_, *watch);
  ASSERT_FALSE(wait.done());

  watch.reset();
  try {
    wait.result();
    ADD_FAILURE() << "the wait outlived its watch with a result";
  } catch (const boost::system::system_error& error) {
    EXPECT_EQ(error.code(), asio::error::operation_aborted);
  }
  EXPECT_EQ(open_descriptors(), before);
}

}  // namespace handoff_watch_test
}  // namespace tarnwick::finder

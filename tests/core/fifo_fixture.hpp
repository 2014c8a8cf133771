#pragma once
// A FIFO with no writer, standing where the hand-off file should be.
//
// A reader that opens it the ordinary way waits for a writer for ever, so a test of
// "never waits" could only hang. To turn such a hang into a failure, the fixture
// lets a waiting reader go once `release_after` has passed: it opens the FIFO for
// writing and closes it again, which ends the reader's wait with an empty read.
// released() says whether that was ever needed.
//
//   FifoWithoutWriter fifo(dir.file("handoff.json"), 2s);
//   EXPECT_FALSE(read_handoff_file(path));
//   EXPECT_FALSE(fifo.released()) << "the reader waited for a writer";

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace tarnwick::finder::fixture {

class FifoWithoutWriter {
 public:
  FifoWithoutWriter(std::filesystem::path path, std::chrono::milliseconds release_after) : path_(std::move(path)) {
    if (::mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + path_.string());
    releaser_ = std::thread([this, release_after] { release_waiting_readers(release_after); });
  }
  ~FifoWithoutWriter() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    releaser_.join();
  }
  FifoWithoutWriter(const FifoWithoutWriter&) = delete;
  FifoWithoutWriter& operator=(const FifoWithoutWriter&) = delete;

  // Whether a reader was found waiting in open() and had to be let go.
  bool released() const { return released_.load(); }

 private:
  void release_waiting_readers(std::chrono::milliseconds release_after) {
    std::unique_lock lock(mutex_);
    if (wake_.wait_for(lock, release_after, [this] { return stopping_; })) return;
    while (!stopping_) {
      // Succeeds only while a reader has the FIFO open or is waiting to; the check
      // on what was opened skips a regular file the test may have put there since.
      const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) {
        struct stat status {};
        if (::fstat(fd, &status) == 0 && S_ISFIFO(status.st_mode)) released_ = true;
        ::close(fd);
      }
      wake_.wait_for(lock, std::chrono::milliseconds(20), [this] { return stopping_; });
    }
  }

  std::filesystem::path path_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::atomic<bool> released_{false};
  std::thread releaser_;
};

}  // namespace tarnwick::finder::fixture

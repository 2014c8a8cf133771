#pragma once
// Waiting, bounded, for a child process to end: on the process's own descriptor where
// the system has one, so that the wait ends when the child does.

#include <poll.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>

namespace tarnwick::testing {

// Waits at most `timeout` for the child `pid` to end, and reaps it: its status as
// waitpid gives it, or nullopt when it still runs then (it is left as it is).
inline std::optional<int> wait_for_exit(pid_t pid, std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  int status = 0;
#if defined(__linux__)
  // By its system call: glibc 2.36 declares pidfd_open without C linkage.
  if (const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); fd >= 0) {
    pollfd ended{fd, POLLIN, 0};  // readable once the child has ended
    int ready = 0;
    do {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      ready = ::poll(&ended, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0)));
    } while (ready < 0 && errno == EINTR);
    ::close(fd);
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    return std::nullopt;
  }
#endif
  // No descriptor for the process (another system, or an old kernel): asked again
  // every few milliseconds until the deadline.
  for (;;) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace tarnwick::testing

#include "support/other_user.hpp"

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/child_exit.hpp"

namespace tarnwick::testing {
namespace {

std::optional<uid_t> uid_of(const char* name) {
  const passwd* entry = ::getpwnam(name);
  if (entry == nullptr) return std::nullopt;
  return entry->pw_uid;
}

bool write_all(int fd, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool read_all(int fd, void* data, std::size_t size, std::chrono::milliseconds timeout) {
  auto* bytes = static_cast<char*>(data);
  while (size > 0) {
    pollfd ready{fd, POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(timeout.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) return false;
    const ssize_t n = ::read(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Reads `connection` to its end (or for at most two seconds of silence) and closes it:
// the bytes it carried.
std::uint64_t drain(int connection) {
  std::uint64_t bytes = 0;
  while (true) {
    pollfd ready{connection, POLLIN, 0};
    const int polled = ::poll(&ready, 1, 2000);
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) break;
    std::array<char, 4096> buffer{};
    const ssize_t n = ::read(connection, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes += static_cast<std::uint64_t>(n);
  }
  ::close(connection);
  return bytes;
}

// The child: listen as `uid`, send the port, then count until the parent says stop
// (a byte on `control`), take in what is still queued, and send the connections and
// bytes counted.
[[noreturn]] void listen_as(uid_t uid, gid_t gid, int control) {
  if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(2);
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 8) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::_exit(3);
  }
  const std::uint16_t port = ntohs(address.sin_port);
  if (!write_all(control, &port, sizeof port)) ::_exit(4);

  std::uint64_t counts[2] = {0, 0};  // connections, bytes
  int connection = -1;
  while (true) {
    std::array<pollfd, 3> ready{{{control, POLLIN, 0}, {listener, POLLIN, 0}, {connection, POLLIN, 0}}};
    if (::poll(ready.data(), connection >= 0 ? 3 : 2, -1) < 0) {
      if (errno == EINTR) continue;
      ::_exit(5);
    }
    if (connection >= 0 && ready[2].revents != 0) {
      std::array<char, 4096> buffer{};
      const ssize_t n = ::read(connection, buffer.data(), buffer.size());
      if (n > 0) {
        counts[1] += static_cast<std::uint64_t>(n);
      } else {
        ::close(connection);
        connection = -1;
      }
      continue;  // what is still to read comes before the parent's stop
    }
    if (ready[0].revents != 0) {
      if (connection >= 0) counts[1] += drain(connection);
      pollfd queued{listener, POLLIN, 0};
      while (::poll(&queued, 1, 0) > 0) {
        const int next = ::accept(listener, nullptr, nullptr);
        if (next < 0) break;
        ++counts[0];
        counts[1] += drain(next);
      }
      break;
    }
    if (ready[1].revents != 0 && connection < 0) {
      connection = ::accept(listener, nullptr, nullptr);
      if (connection >= 0) ++counts[0];
    }
  }
  write_all(control, counts, sizeof counts);
  ::_exit(0);
}

}  // namespace

std::optional<uid_t> other_user() {
  if (::geteuid() != 0) return std::nullopt;
  // Tests running side by side may add it at once: one of them does, the others find
  // the account files locked and look again until it is there.
  const std::string command =
      std::string("useradd --system --no-create-home --shell /usr/sbin/nologin ") + kOtherUserName + " >/dev/null 2>&1";
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (auto uid = uid_of(kOtherUserName)) return uid;
    if (std::system(command.c_str()) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return uid_of(kOtherUserName);
}

OtherUsersListener::OtherUsersListener(uid_t uid) {
  const passwd* entry = ::getpwuid(uid);
  const gid_t gid = entry != nullptr ? entry->pw_gid : static_cast<gid_t>(uid);
  int pair[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) throw std::runtime_error("socketpair failed");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::close(pair[0]);
    listen_as(uid, gid, pair[1]);
  }
  ::close(pair[1]);
  control_ = pair[0];
  if (!read_all(control_, &port_, sizeof port_, std::chrono::seconds(10))) {
    throw std::runtime_error("the other user's listener did not start");
  }
}

std::optional<std::size_t> OtherUsersListener::bytes_received(std::chrono::milliseconds timeout) {
  // Every connection made so far has been accepted or sits in the queue; the child
  // drains what it reads before it looks at the stop.
  const char stop = 's';
  if (!write_all(control_, &stop, 1)) return std::nullopt;
  std::uint64_t counts[2] = {0, 0};
  if (!read_all(control_, counts, sizeof counts, timeout)) return std::nullopt;
  connections_ = static_cast<std::size_t>(counts[0]);
  return static_cast<std::size_t>(counts[1]);
}

OtherUsersListener::~OtherUsersListener() {
  if (control_ >= 0) ::close(control_);
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    (void)wait_for_exit(pid_, std::chrono::seconds(5));
  }
}

}  // namespace tarnwick::testing

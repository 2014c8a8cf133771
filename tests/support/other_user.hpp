#pragma once
// Another local user, for tests of what the extension trusts: a system account made
// once (useradd) and kept, and a listener on 127.0.0.1 run by a child process that
// has become that user. Root only: other_user() is nullopt, and the test skips,
// otherwise.
//
//   auto uid = testing::other_user();
//   if (!uid) GTEST_SKIP() << testing::kNeedsRoot;
//   testing::OtherUsersListener listener(*uid);
//   ... connect to listener.port() ...
//   EXPECT_EQ(listener.bytes_received(5s), 0u);

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace tarnwick::testing {

inline constexpr char kOtherUserName[] = "tw-other-user";
inline constexpr char kNeedsRoot[] =
    "needs root, to add the local user tw-other-user and listen as that user (CI runs as root)";

// The uid of kOtherUserName, added when missing; nullopt when this process is not
// root or the user cannot be added.
std::optional<uid_t> other_user();

// A child process, running as `uid`, that listens on an ephemeral port of 127.0.0.1,
// accepts connections one after another and counts the bytes they carry until each
// is closed. It never writes a byte. Ends with the object.
class OtherUsersListener {
 public:
  explicit OtherUsersListener(uid_t uid);
  ~OtherUsersListener();
  OtherUsersListener(const OtherUsersListener&) = delete;
  OtherUsersListener& operator=(const OtherUsersListener&) = delete;

  std::uint16_t port() const { return port_; }
  // Stops accepting, waits at most `timeout` for the open connection to close and
  // returns how many bytes every connection carried; nullopt when the child did not
  // report in time.
  std::optional<std::size_t> bytes_received(std::chrono::milliseconds timeout);
  // How many connections it accepted (after bytes_received).
  std::size_t connections() const { return connections_; }

 private:
  pid_t pid_ = -1;
  int control_ = -1;  // the parent's end of a socket pair: the port, then the counts
  std::uint16_t port_ = 0;
  std::size_t connections_ = 0;
};

}  // namespace tarnwick::testing

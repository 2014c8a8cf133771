/*
 * Makes random tokens, compares them, and publishes the port and token as a JSON file.
 * write_handoff takes its content from handoff_text, and failures of system calls come back as
 * text built from errno.
 */
#include "handoff.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "protocol/codec.hpp"

namespace tarnwick::devservice {

namespace {

// Reads errno at the time of the call, so it has to run before any cleanup call that could
// overwrite it.
std::string errno_text(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

Expected<std::string, std::string> random_hex(std::size_t bytes) {
  constexpr std::size_t kMaxPerCall = 256;  // getentropy's limit per call
  std::vector<unsigned char> buffer(bytes);
  // A request for 600 bytes is filled in steps of 256, 256 and 88.
  for (std::size_t done = 0; done < bytes;) {
    const std::size_t chunk = std::min(kMaxPerCall, bytes - done);
    if (getentropy(buffer.data() + done, chunk) != 0) return Unexpected{errno_text("getentropy")};
    done += chunk;
  }
  constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes * 2);
  for (const unsigned char byte : buffer) {
    hex.push_back(kDigits[byte >> 4]);
    hex.push_back(kDigits[byte & 0x0F]);
  }
  return hex;
}

bool tokens_equal(std::string_view presented, std::string_view expected) noexcept {
  // Always walk the expected token whole; a length difference is folded in, not returned early.
  unsigned difference = presented.size() == expected.size() ? 0U : 1U;
  // For "abcd" against "abc" every step here yields zero; only the length bit set above makes the
  // result false.
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Past the end of a shorter presented token a zero stands in, which keeps the loop running
    // without reading out of bounds.
    const unsigned char a = i < presented.size() ? static_cast<unsigned char>(presented[i]) : 0U;
    difference |= a ^ static_cast<unsigned char>(expected[i]);
  }
  return difference == 0;
}

std::string handoff_text(std::uint16_t port, std::string_view token) {
  boost::json::object handoff;
  handoff.emplace("baseUrl", "http://127.0.0.1:" + std::to_string(port));
  handoff.emplace("protocolVersion", 1);
  handoff.emplace("token", token);
  return protocol::json_stringify(handoff);
}

Expected<void, std::string> write_handoff(const std::string& path, std::uint16_t port, std::string_view token) {
  const std::string text = handoff_text(port, token);
  const std::string temporary = path + ".tmp-" + std::to_string(::getpid());
  ::unlink(temporary.c_str());  // a leftover of an earlier run with the same pid
  // O_EXCL refuses a file that already exists, which would keep its own mode; 0600 applies only to
  // a newly created one.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Unexpected{errno_text("cannot create " + temporary)};
  auto fail = [&](std::string_view what) -> Expected<void, std::string> {
    std::string message = errno_text(what);
    ::close(fd);
    ::unlink(temporary.c_str());
    return Unexpected{std::move(message)};
  };
  // write may take only part of the text, so the loop goes on from what was accepted; an
  // interrupted call is simply repeated.
  for (std::size_t written = 0; written < text.size();) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("cannot write " + temporary);
    written += static_cast<std::size_t>(n);
  }
  // Flushed before the rename, so that a crash does not leave the final name on content that never
  // reached the disk.
  if (::fsync(fd) != 0) return fail("cannot flush " + temporary);
  // Does not go through fail, which would close the descriptor a second time.
  if (::close(fd) != 0) {
    std::string message = errno_text("cannot close " + temporary);
    ::unlink(temporary.c_str());
    return Unexpected{std::move(message)};
  }
  // The temporary name is `path` plus a suffix, hence in the same directory, and rename can
  // replace an existing file in one step.
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    std::string message = errno_text("cannot rename " + temporary + " to " + path);
    ::unlink(temporary.c_str());
    return Unexpected{std::move(message)};
  }
  return {};
}

}  // namespace tarnwick::devservice

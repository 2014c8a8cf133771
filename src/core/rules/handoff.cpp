#include "core/rules/handoff.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <string>
#include <utility>

#include <boost/json/object.hpp>

#include "protocol/json_reader.hpp"

namespace tarnwick::finder {
namespace {

using Fail = Unexpected<std::string>;

constexpr std::string_view kBaseUrlPrefix = "http://127.0.0.1:";

// Owns an open descriptor and closes it on every way out.
class Descriptor {
 public:
  explicit Descriptor(int fd) noexcept : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);  // nothing to do about a failed close of a read-only file
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  int get() const noexcept { return fd_; }

 private:
  int fd_;
};

}  // namespace

namespace {

int open_retrying(int folder, const char* name, int flags) {
  int fd = -1;
  do {
    fd = folder >= 0 ? ::openat(folder, name, flags) : ::open(name, flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

HandoffFile refused(std::string why) { return HandoffFile{std::nullopt, std::move(why), false}; }

// Written by none but this user (or root, for a folder).
bool writable_by_others(const struct stat& status) { return (status.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

}  // namespace

HandoffFile open_handoff_file(const std::string& path) {
  const auto slash = path.find_last_of('/');
  const std::string folder_path = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const uid_t user = ::geteuid();

  const int folder_fd = open_retrying(-1, folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd < 0) return {};
  const Descriptor folder(folder_fd);
  struct stat folder_status {};
  if (::fstat(folder.get(), &folder_status) != 0) return {};
  if (folder_status.st_uid != user && folder_status.st_uid != 0) {
    return refused("its folder belongs to another user (uid " + std::to_string(folder_status.st_uid) + ")");
  }
  if (writable_by_others(folder_status)) return refused("its folder is writable by others");

  // O_NONBLOCK: opening a FIFO without a writer would otherwise wait for one, out of
  // reach of cancellation and of a good file written later. O_NOCTTY: a terminal
  // named here must not become the process's controlling terminal. O_NOFOLLOW: a
  // link could lead to a file anyone may have written.
  const int fd = open_retrying(folder.get(), name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ELOOP) return refused("it is a symbolic link");
    return {};
  }
  const Descriptor file(fd);

  // Judged on what was opened, so a file swapped in after a check cannot slip past.
  struct stat status {};
  if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return {};
  if (status.st_uid != user) return refused("it belongs to another user (uid " + std::to_string(status.st_uid) + ")");
  if (writable_by_others(status)) return refused("it is writable by others");
  if (status.st_size < 0 || static_cast<std::uintmax_t>(status.st_size) > kMaxHandoffBytes) return {};

  // The size may have changed since fstat: read by the cap, not by st_size, and one
  // byte past it to tell a file that grew too long from one exactly at the cap.
  std::string text;
  text.reserve(static_cast<std::size_t>(status.st_size) + 1);
  std::array<char, 4096> chunk{};
  while (text.size() <= kMaxHandoffBytes) {
    const std::size_t wanted = std::min(chunk.size(), kMaxHandoffBytes + 1 - text.size());
    const ssize_t got = ::read(file.get(), chunk.data(), wanted);
    if (got < 0) {
      if (errno == EINTR) continue;
      return {};
    }
    if (got == 0) return HandoffFile{std::move(text), {}, (status.st_mode & (S_IRGRP | S_IROTH)) != 0};
    text.append(chunk.data(), static_cast<std::size_t>(got));
  }
  return {};
}

std::optional<std::string> read_handoff_file(const std::string& path) { return open_handoff_file(path).text; }

Expected<Handoff, std::string> Handoff::read(std::string_view text) {
  auto parsed = protocol::read_json(text, protocol::Duplicates::Reject);
  if (!parsed) return Fail{std::move(parsed).error()};
  const auto* object = parsed->if_object();
  if (object == nullptr) return Fail{std::string("hand-off: not a JSON object")};

  Handoff handoff;
  bool has_base_url = false, has_version = false, has_token = false;
  for (const auto& member : *object) {
    const std::string_view key = member.key();
    if (key == "baseUrl") {
      const auto* s = member.value().if_string();
      if (s == nullptr) return Fail{std::string("hand-off: \"baseUrl\" is not a string")};
      handoff.base_url.assign(s->data(), s->size());
      has_base_url = true;
    } else if (key == "protocolVersion") {
      auto version = protocol::non_negative_integer(member.value(), std::numeric_limits<std::uint32_t>::max());
      if (!version) return Fail{std::string("hand-off: \"protocolVersion\" is not an unsigned 32-bit integer")};
      handoff.protocol_version = static_cast<std::uint32_t>(*version);
      has_version = true;
    } else if (key == "token") {
      const auto* s = member.value().if_string();
      if (s == nullptr) return Fail{std::string("hand-off: \"token\" is not a string")};
      handoff.token.assign(s->data(), s->size());
      has_token = true;
    }
  }
  if (!has_base_url) return Fail{std::string("hand-off: \"baseUrl\" is missing")};
  if (!has_version) return Fail{std::string("hand-off: \"protocolVersion\" is missing")};
  if (!has_token) return Fail{std::string("hand-off: \"token\" is missing")};
  return handoff;
}

std::optional<std::uint16_t> handoff_port(std::string_view base_url) {
  if (!base_url.starts_with(kBaseUrlPrefix)) return std::nullopt;
  std::string_view rest = base_url.substr(kBaseUrlPrefix.size());
  if (rest.starts_with('+')) rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  std::uint32_t port = 0;
  for (const char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
    if (port > std::numeric_limits<std::uint16_t>::max()) return std::nullopt;  // also stops overflow
  }
  return static_cast<std::uint16_t>(port);
}

}  // namespace tarnwick::finder

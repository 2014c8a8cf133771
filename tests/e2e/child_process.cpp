/*
 * Connects a child's stdin and stdout to two pipes and keeps the parent's ends for line-by-line
 * exchange with deadlines. Bytes read from stdout collect in buffer_, from which read_line cuts
 * lines. wait stores the result in status_, which from then on stops signal and the destructor
 * from using pid_.
 */
#include "child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <sstream>

#include "support/child_exit.hpp"
#include "support/spawn.hpp"

namespace tarnwick::e2e {

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::filesystem::path& stderr_file) {
  // Close-on-exec everywhere, so that one child never holds another's pipe open.
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  if (::pipe2(in, O_CLOEXEC) != 0) return;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return;
  }
  // The child's pipe ends are closed here after the spawn: while the parent held out[1], reading
  // stdout would never reach end of file.
  pid_ = testing::spawn_child(program, args, in[0], out[1], stderr_file);
  ::close(in[0]);
  ::close(out[1]);
  stdin_ = in[1];
  stdout_ = out[0];
}

ChildProcess::~ChildProcess() {
  // Once the exit has been collected, the system may give pid_ to another process, so it must not
  // be signalled.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (stdin_ >= 0) ::close(stdin_);
  if (stdout_ >= 0) ::close(stdout_);
}

bool ChildProcess::write_line(std::string_view line) {
  if (stdin_ < 0) return false;
  std::string text(line);
  text.push_back('\n');
  std::size_t written = 0;
  // A pipe may take only part of the text, so the loop resumes after the bytes already written.
  while (written < text.size()) {
    const ssize_t n = ::write(stdin_, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    written += static_cast<std::size_t>(n);
  }
  return true;
}

void ChildProcess::close_stdin() {
  if (stdin_ >= 0) ::close(stdin_);
  // With -1, later writes return false and the destructor does not close a descriptor number that
  // may have been reused.
  stdin_ = -1;
}

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Buffered lines come first, even after stdout ended or with a zero timeout. If one read
    // brings "a\nb\nc", two calls return "a" and "b", while "c" stays until its newline arrives.
    if (const auto newline = buffer_.find('\n'); newline != std::string::npos) {
      std::string line = buffer_.substr(0, newline);
      buffer_.erase(0, newline + 1);
      return line;
    }
    if (stdout_ended_ || stdout_ < 0) return std::nullopt;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A negative timeout would make poll block indefinitely.
    if (left.count() <= 0) return std::nullopt;
    pollfd ready{stdout_, POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) continue;
    char chunk[4096];
    const ssize_t n = ::read(stdout_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      stdout_ended_ = true;
      continue;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

void ChildProcess::signal(int signal) {
  if (pid_ > 0 && !status_) ::kill(pid_, signal);
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (status_ || pid_ <= 0) return status_;
  const auto status = testing::wait_for_exit(pid_, timeout);
  if (!status) return std::nullopt;
  // Exit code 3 gives 3; death by SIGKILL gives -9.
  status_ = WIFEXITED(*status) ? WEXITSTATUS(*status) : -WTERMSIG(*status);
  return status_;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  // Streaming an empty file sets failbit on text, yet str() still returns "".
  text << in.rdbuf();
  return text.str();
}

}  // namespace tarnwick::e2e

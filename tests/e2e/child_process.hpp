#pragma once
// A program run as a child process, spoken to only through its standard streams:
// lines to its stdin, lines from its stdout, its stderr into a file.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::e2e {

class ChildProcess {
 public:
  // Starts `program` with `args`; stderr goes to `stderr_file`. started() says
  // whether it ran. The child ends with the test process however that ends
  // (testing::spawn_child).
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::filesystem::path& stderr_file);
  // Kills the child if it is still running, and reaps it.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }

  // Writes `line` and a newline to the child's stdin. False when it cannot.
  bool write_line(std::string_view line);
  // Closes the child's stdin: its end of input.
  void close_stdin();

  // The next whole line of the child's stdout, without its newline; nullopt when
  // `timeout` passes first or the stream ended.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);
  // Whether stdout has ended (the child closed it or exited).
  bool stdout_ended() const { return stdout_ended_; }

  // Sends `signal` to the child.
  void signal(int signal);
  // Waits for the child to exit: its exit status, or -(signal) when a signal ended
  // it; nullopt when `timeout` passes first.
  std::optional<int> wait(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string buffer_;
  bool stdout_ended_ = false;
  std::optional<int> status_;
};

// The whole text of a file ("" when it cannot be read).
std::string read_file(const std::filesystem::path& path);

}  // namespace tarnwick::e2e

#pragma once
// Starting the programs a test runs as child processes, so that none outlives the
// test: a child the test's own objects end when they go is also ended by the kernel
// when the test process dies without running them (a crash, the time limit of
// ctest, a kill).

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tarnwick::testing {

// Starts `program` with `args`, its stdin and stdout on `stdin_fd` and `stdout_fd`
// (-1: this process's own) and its stderr into `stderr_file`. The child is sent
// SIGKILL when the thread that started it ends, so start it from the test's own
// thread. Its pid, or -1 when it could not be started (nothing then runs).
pid_t spawn_child(const std::string& program, const std::vector<std::string>& args, int stdin_fd, int stdout_fd,
                  const std::filesystem::path& stderr_file);

}  // namespace tarnwick::testing

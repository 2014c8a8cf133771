#pragma once
// What this test process holds, for tests that check that nothing is left behind
// or that memory stays within a bound.

#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <fstream>

namespace tarnwick::testing {

// The descriptors this process has open.
inline std::size_t open_descriptors() {
  const std::filesystem::path listing = std::filesystem::exists("/proc/self/fd") ? "/proc/self/fd" : "/dev/fd";
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(listing)) ++n;
  return n;
}

// This process's resident memory, in bytes (Linux; 0 where /proc is missing).
inline std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace tarnwick::testing

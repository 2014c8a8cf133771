#pragma once
// The worker of the objects the run-time tests create: the core tests' scripted
// worker, with the vault root /v and every badge request answered with "conflict",
// set the way the real worker sets it (on the main queue). Plain C++, so that the
// Objective-C++ tests need not parse the worker's Asio.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::finder {
namespace fixture {
class ScriptedWorker;
}

namespace runtime_test {

// Installed for every object created while it lives; on destruction the product's
// worker is back, and every worker thread must have ended.
class Worker {
 public:
  Worker();
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // "badge:/p", "end:/p", "folder:/p", in the order received.
  std::vector<std::string> requests() const;
  bool wait_for_requests(std::size_t count) const;
  // The TWHandoffPath value the object handed to its worker.
  std::optional<std::string> handoff_value() const;
  // Whether every worker thread has ended (after the objects are released).
  static bool all_ended();

 private:
  std::shared_ptr<fixture::ScriptedWorker> scripted_;
};

}  // namespace runtime_test
}  // namespace tarnwick::finder

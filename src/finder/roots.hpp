#pragma once
// The vault roots: the shared, lock-protected list, and installing a new one.

#include <memory>
#include <mutex>
#include <vector>

#include "protocol/execution.hpp"

namespace tarnwick::finder {

// The roots last installed by apply_roots. Written only by the worker, by replacing
// the whole list; readers (the worker's badge filter, the menu) copy or scan it
// under the lock and hold it for nothing else.
struct RootsList {
  std::mutex mutex;
  std::vector<protocol::FileManagerRoot> roots;

  std::vector<protocol::FileManagerRoot> copy() {
    std::lock_guard lock(mutex);
    return roots;
  }
};
using SharedRoots = std::shared_ptr<RootsList>;

}  // namespace tarnwick::finder

/*
 * Queues folders and resolves them on detached helper threads, started on demand and ending when
 * the queue runs dry, which co-own the state they share with the resolver.
 */
#include "core/linked_folders.hpp"

#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "core/roots.hpp"

namespace tarnwick::finder {

struct FolderResolver::State {
  std::mutex mutex;
  std::deque<std::string> queue;
  std::size_t helpers = 0;
  Found found;
};

FolderResolver::FolderResolver(Found found) : state_(std::make_shared<State>()) { state_->found = std::move(found); }

void FolderResolver::resolve(std::string folder) {
  std::lock_guard lock(state_->mutex);
  if (state_->queue.size() >= kMaxQueuedFolders) return;
  state_->queue.push_back(std::move(folder));
  if (state_->helpers >= kFolderResolvers) return;
  try {
    std::thread(drain, state_).detach();
    // Still under the lock, which drain takes first, so the new helper cannot lower the count
    // before it is raised here.
    ++state_->helpers;
  } catch (const std::system_error&) {
    // No thread now: the folder waits for the next one started.
  }
}

void FolderResolver::drain(const std::shared_ptr<State>& state) {
  std::unique_lock lock(state->mutex);
  while (!state->queue.empty()) {
    std::string folder = std::move(state->queue.front());
    state->queue.pop_front();
    lock.unlock();
    std::string form = resolve_root(folder);
    state->found(std::move(folder), std::move(form));
    lock.lock();
  }
  // The lock has been held since the queue was seen empty, so a folder pushed later finds this
  // helper uncounted.
  --state->helpers;
}

}  // namespace tarnwick::finder

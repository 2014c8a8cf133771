#pragma once
// Folders the file manager shows under a path that reaches a vault through a symbolic
// link (a link to the vault, or to a folder above it): the service knows the vault by
// its real path only. Each folder is resolved once, off the worker thread.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace tarnwick::finder {

// Resolves folders through symbolic links on helper threads of its own: realpath on
// a mount that holds its lookups sleeps for good, and neither the file manager's
// main thread nor the worker may. `found(folder, form)` is called on a helper thread
// with resolve_root's answer (empty: the folder is its own real path, or is missing).
// At most kFolderResolvers helpers run; one that never comes back costs its thread.
class FolderResolver {
 public:
  using Found = std::function<void(std::string folder, std::string form)>;
  explicit FolderResolver(Found found);
  // Queues `folder`; found() follows, unless the helpers are all held.
  void resolve(std::string folder);

 private:
  struct State;
  static void drain(const std::shared_ptr<State>& state);
  std::shared_ptr<State> state_;  // shared with the helpers, which may outlive this
};

inline constexpr std::size_t kFolderResolvers = 2;
// At most this many folders wait for a helper; past it, new ones are not resolved.
inline constexpr std::size_t kMaxQueuedFolders = 4'096;

}  // namespace tarnwick::finder

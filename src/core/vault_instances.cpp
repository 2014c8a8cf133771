#include "core/vault_instances.hpp"

#include <utility>

namespace tarnwick::finder {

std::set<std::string> VaultInstances::note(const std::vector<protocol::FileManagerRoot>& roots) {
  std::set<std::string> owing;
  std::unordered_map<std::string, Seen> seen;
  seen.reserve(roots.size());
  for (const auto& root : roots) {
    const auto [at, added] = seen.try_emplace(root.root, Seen{root.vault_instance_id, false});
    if (!added) continue;
    auto before = vaults_.find(root.root);
    if (before == vaults_.end()) {
      before = gone_.find(root.root);
      if (before == gone_.end()) continue;  // a new root: Finder shows nothing of it yet
    }
    at->second.owed = before->second.owed || before->second.instance != root.vault_instance_id;
    if (at->second.owed) owing.insert(root.vault_instance_id);
  }
  // The roots that left the list are remembered, the latest kRememberedGone of them; a
  // root back in the list is no longer gone.
  for (auto& [root, vault] : vaults_) {
    if (seen.contains(root)) continue;
    if (gone_.insert_or_assign(root, std::move(vault)).second) gone_order_.push_back(root);
  }
  std::erase_if(gone_order_, [&](const std::string& root) { return seen.contains(root) && gone_.erase(root) > 0; });
  while (gone_order_.size() > kRememberedGone) {
    gone_.erase(gone_order_.front());
    gone_order_.pop_front();
  }
  vaults_ = std::move(seen);
  return owing;
}

void VaultInstances::paid(std::string_view root, std::string_view instance) {
  const auto at = vaults_.find(std::string(root));
  if (at != vaults_.end() && at->second.instance == instance) at->second.owed = false;
}

}  // namespace tarnwick::finder

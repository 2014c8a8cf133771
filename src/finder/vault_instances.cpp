#include "finder/vault_instances.hpp"

#include <utility>

namespace tarnwick::finder {

std::set<std::string> VaultInstances::note(const std::vector<protocol::FileManagerRoot>& roots) {
  std::set<std::string> owing;
  std::unordered_map<std::string, Seen> seen;
  seen.reserve(roots.size());
  for (const auto& root : roots) {
    const auto [at, added] = seen.try_emplace(root.root, Seen{root.vault_instance_id, false});
    if (!added) continue;
    const auto before = vaults_.find(root.root);
    if (before != vaults_.end()) {
      at->second.owed = before->second.owed || before->second.instance != root.vault_instance_id;
    }
    if (at->second.owed) owing.insert(root.vault_instance_id);
  }
  vaults_ = std::move(seen);  // the roots no longer listed are let go
  return owing;
}

void VaultInstances::paid(std::string_view root) {
  if (const auto at = vaults_.find(std::string(root)); at != vaults_.end()) at->second.owed = false;
}

}  // namespace tarnwick::finder

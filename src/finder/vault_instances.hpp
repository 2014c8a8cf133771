#pragma once
// Which vault instance the service last reported at each root, and which of them
// still owe Finder a refresh of their items.

#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "protocol/execution.hpp"

namespace tarnwick::finder {

// A root reported with another instance than before (the application restarted, or
// reopened the vault) owes a refresh: Finder still shows the old instance's badges.
// The debt is paid once a stream of the instance has opened, which says so with a
// change of its own; a stream refused leaves it owed. Only the roots of the last list
// are kept: a root listed again after it was gone is as new.
class VaultInstances {
 public:
  // Takes a roots list the service reported; returns the instances that owe a
  // refresh. The first of two vaults at one root counts.
  std::set<std::string> note(const std::vector<protocol::FileManagerRoot>& roots);
  // A stream of the vault at `root` has reported: its refresh is on its way.
  void paid(std::string_view root);

  std::size_t size() const { return vaults_.size(); }

 private:
  struct Seen {
    std::string instance;
    bool owed = false;
  };
  std::unordered_map<std::string, Seen> vaults_;  // by root path, as last listed
};

}  // namespace tarnwick::finder

#pragma once
// Which vault instance the service last reported at each root, and which of them
// still owe Finder a refresh of their items.

#include <cstddef>
#include <deque>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "protocol/execution.hpp"

namespace tarnwick::finder {

// A root reported with another instance than before (the application restarted, or
// reopened the vault) owes a refresh: Finder still shows the old instance's badges.
// The debt is paid once a stream of that instance has opened, which says so (a change
// from the old instance's stream does not pay it: what changes before the new stream
// is open would be missed); a stream refused leaves it owed. The roots of the last
// list are kept, and the last kRememberedGone roots that left it, so that a vault
// closed and reopened meanwhile is still told from a new one; nothing else is held.
class VaultInstances {
 public:
  // Takes a roots list the service reported; returns the instances that owe a
  // refresh. The first of two vaults at one root counts.
  std::set<std::string> note(const std::vector<protocol::FileManagerRoot>& roots);
  // A stream of `instance`, the vault at `root`, has opened: its refresh is on its way.
  void paid(std::string_view root, std::string_view instance);

  // Roots listed last, and roots remembered after they left the list.
  std::size_t size() const { return vaults_.size(); }
  std::size_t remembered() const { return gone_.size(); }

  static constexpr std::size_t kRememberedGone = 1'024;

 private:
  struct Seen {
    std::string instance;
    bool owed = false;
  };
  std::unordered_map<std::string, Seen> vaults_;  // by root path, as last listed
  std::unordered_map<std::string, Seen> gone_;    // roots that left the list, the latest
  std::deque<std::string> gone_order_;            // gone_'s roots, oldest first
};

}  // namespace tarnwick::finder

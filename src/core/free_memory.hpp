#pragma once
// Handing memory the process no longer uses back to the system.

namespace tarnwick::finder {

// Returns free heap pages to the system where the allocator keeps them otherwise. The
// extension lives in another program's process for days: a roots list of tens of
// thousands of vaults, once gone, should not stay resident there.
void give_back_free_memory() noexcept;

}  // namespace tarnwick::finder

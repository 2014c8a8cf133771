#include "core/free_memory.hpp"

#include <malloc.h>

namespace tarnwick::finder {

// glibc returns only the top of the heap by itself; freed pages below stay resident.
void give_back_free_memory() noexcept {
#if defined(__GLIBC__)
  (void)::malloc_trim(0);
#endif
}

}  // namespace tarnwick::finder

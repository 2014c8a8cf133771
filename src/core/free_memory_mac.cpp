#include "core/free_memory.hpp"

namespace tarnwick::finder {

// The system allocator gives large free regions back by itself.
void give_back_free_memory() noexcept {}

}  // namespace tarnwick::finder

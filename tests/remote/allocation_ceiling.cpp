/*
 * Replaces the global operator new and delete so that a test can make large allocations fail. The
 * new forms here all end in allocate, which compares one request with the calling thread's
 * ceiling. AllocationCeiling lowers or raises that ceiling for its own lifetime.
 */
#include "allocation_ceiling.hpp"

#include <cstdlib>
#include <limits>
#include <new>

namespace tarnwick::testing {
namespace {

thread_local std::size_t ceiling = std::numeric_limits<std::size_t>::max();

void* allocate(std::size_t size) {
  // Bounds a single request, not the total; a size equal to the ceiling still passes.
  if (size > ceiling) throw std::bad_alloc();
  while (true) {
    // malloc(0) may return null, but new must not.
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

}  // namespace

// Nested ceilings must end in reverse order, on the thread that made them.
AllocationCeiling::AllocationCeiling(std::size_t largest) : previous_(ceiling) { ceiling = largest; }
AllocationCeiling::~AllocationCeiling() { ceiling = previous_; }

}  // namespace tarnwick::testing

// Every form that the ceiling must reach, and the matching deletes, so that memory is
// always released by the allocator that gave it (sanitizers check the pairing).
void* operator new(std::size_t size) { return tarnwick::testing::allocate(size); }
void* operator new[](std::size_t size) { return tarnwick::testing::allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    // Exceptions must stop here, since leaving a noexcept function terminates the program.
    return tarnwick::testing::allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

#pragma once
// A ceiling on the size of single allocations made on the calling thread, for tests
// that must see what an allocation failing deep inside a library does to a call.
//
//   {
//     AllocationCeiling ceiling(1 << 20);  // larger allocations throw std::bad_alloc
//     auto reply = run_to_end(io, transport.send(request));
//   }
//
// It lives beside the remote tests rather than in the shared support library: it
// replaces the global operator new and delete of the program it is linked into
// (plain, array and nothrow forms, on malloc and free), and only this program asks
// for that. Without a ceiling they allocate as usual; other threads (a scripted
// server's) are never limited.

#include <cstddef>

namespace tarnwick::testing {

class AllocationCeiling {
 public:
  explicit AllocationCeiling(std::size_t largest);
  ~AllocationCeiling();  // the previous ceiling again
  AllocationCeiling(const AllocationCeiling&) = delete;
  AllocationCeiling& operator=(const AllocationCeiling&) = delete;

 private:
  std::size_t previous_;
};

}  // namespace tarnwick::testing

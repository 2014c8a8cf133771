#pragma once
// Which thread may use a piece of state, checked where it is used. The first thread
// to check becomes the owner; any other thread that checks afterwards is a fault.
// Debug builds assert; release builds hold and check nothing.

#include <atomic>
#include <cassert>
#include <thread>

namespace tarnwick::finder {

class ThreadOwner {
 public:
  ThreadOwner() = default;
  // A copy is new state, owned by whichever thread uses it first; an assignment leaves
  // the owner of the state assigned to as it was.
  ThreadOwner(const ThreadOwner&) {}
  ThreadOwner& operator=(const ThreadOwner&) { return *this; }

  // Asserts that the calling thread owns the state (becoming its owner if none has).
  void check() const {
#ifndef NDEBUG
    assert(owned_here() && "used from a thread that does not own it");
#endif
  }

  // Whether the calling thread owns the state, taking ownership when nobody has it.
  bool owned_here() const {
#ifndef NDEBUG
    std::thread::id none;
    const auto self = std::this_thread::get_id();
    return owner_.compare_exchange_strong(none, self) || none == self;
#else
    return true;
#endif
  }

 private:
#ifndef NDEBUG
  mutable std::atomic<std::thread::id> owner_{};
#endif
};

}  // namespace tarnwick::finder

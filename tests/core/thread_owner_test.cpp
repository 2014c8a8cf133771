/*
 * Checks that a ThreadOwner belongs to the first thread that asks, and that with NDEBUG defined it
 * refuses nobody. A build contains one of the two sets of tests.
 */
#include "core/thread_owner.hpp"

#include <thread>

#include <gtest/gtest.h>

namespace tarnwick::finder {
namespace thread_owner_test {

// The join comes before `owned` is read, so the two threads don't race for it.
bool owned_on_another_thread(const ThreadOwner& owner) {
  bool owned = true;
  std::thread([&] { owned = owner.owned_here(); }).join();
  return owned;
}

#ifndef NDEBUG
TEST(ThreadOwner, TheFirstThreadToCheckOwnsItAndNoOtherDoes) {
  ThreadOwner owner;
  EXPECT_TRUE(owner.owned_here());
  EXPECT_TRUE(owner.owned_here());
  EXPECT_FALSE(owned_on_another_thread(owner));
  EXPECT_TRUE(owner.owned_here());  // a refused thread takes nothing away
}

TEST(ThreadOwner, AnotherThreadFailsTheCheck) {
  // The checked statement starts a thread; this style runs the death test in a freshly executed
  // process instead of a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ThreadOwner owner;
  owner.check();
  EXPECT_DEATH(std::thread([&] { owner.check(); }).join(), "does not own it");
}
#else
TEST(ThreadOwner, ReleaseBuildsCheckNothing) {
  ThreadOwner owner;
  owner.check();
  EXPECT_TRUE(owned_on_another_thread(owner));
}
#endif

}  // namespace thread_owner_test
}  // namespace tarnwick::finder

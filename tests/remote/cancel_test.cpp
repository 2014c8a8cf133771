#include "remote/cancel.hpp"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "support/run.hpp"

namespace tarnwick::remote {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Spawns token.wait() on `io`; the returned flags say how it ended and on which thread.
struct SpawnedWait {
  std::atomic<bool> woken{false};
  std::atomic<bool> aborted{false};
  std::thread::id thread;
};

void spawn_wait(asio::io_context& io, const CancelToken& token, SpawnedWait& out,
                asio::cancellation_slot slot = {}) {
  asio::co_spawn(io, token.wait(), asio::bind_cancellation_slot(slot, [&out](std::exception_ptr e) {
                   out.thread = std::this_thread::get_id();
                   (e ? out.aborted : out.woken) = true;
                 }));
}

TEST(CancelToken, StartsUncancelledAndCopiesShareOneState) {
  const CancelToken token;
  const CancelToken copy = token;  // NOLINT(performance-unnecessary-copy-initialization)
  const CancelToken other;
  EXPECT_FALSE(token.is_cancelled());
  EXPECT_EQ(token, copy);
  EXPECT_FALSE(token == other);

  copy.cancel();
  copy.cancel();  // idempotent
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_FALSE(other.is_cancelled());
}

TEST(CancelToken, WaitOnACancelledTokenEndsAtOnce) {
  asio::io_context io;
  CancelToken token;
  token.cancel();
  testing::run_to_end(io, token.wait());
}

TEST(CancelToken, CancelFromAnotherThreadWakesTheWaiterOnItsOwnThread) {
  asio::io_context io;
  const CancelToken token;
  SpawnedWait wait;
  spawn_wait(io, token, wait);
  io.poll();  // the wait is now registered and suspended
  ASSERT_FALSE(wait.woken);

  std::thread canceller([copy = token] {
    std::this_thread::sleep_for(20ms);
    copy.cancel();
  });
  io.run_for(5s);  // returns as soon as the woken wait leaves no work behind
  canceller.join();
  EXPECT_TRUE(wait.woken);
  EXPECT_EQ(wait.thread, std::this_thread::get_id());
}

TEST(CancelToken, OneCancelWakesWaitersOnSeveralContextsEachOnItsOwnThread) {
  constexpr int kContexts = 3;
  const CancelToken token;
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<SpawnedWait> waits(kContexts * 2);
  std::vector<std::thread> threads;
  std::vector<std::thread::id> ids(kContexts);
  for (int i = 0; i < kContexts; ++i) {
    contexts.push_back(std::make_unique<asio::io_context>(1));
    spawn_wait(*contexts[i], token, waits[2 * i]);
    spawn_wait(*contexts[i], token, waits[2 * i + 1]);
  }
  for (int i = 0; i < kContexts; ++i) {
    threads.emplace_back([&, i] {
      ids[i] = std::this_thread::get_id();
      contexts[i]->run_for(5s);
    });
  }
  std::this_thread::sleep_for(20ms);
  token.cancel();
  for (auto& t : threads) t.join();
  for (int i = 0; i < kContexts * 2; ++i) {
    EXPECT_TRUE(waits[i].woken) << "waiter " << i;
    EXPECT_EQ(waits[i].thread, ids[i / 2]) << "waiter " << i;
  }
}

TEST(CancelToken, PerOperationCancellationWithdrawsTheWait) {
  asio::io_context io;
  const CancelToken token;
  asio::cancellation_signal signal;
  SpawnedWait wait;
  spawn_wait(io, token, wait, signal.slot());
  io.poll();
  signal.emit(asio::cancellation_type::terminal);
  io.run_for(5s);
  EXPECT_TRUE(wait.aborted);
  EXPECT_FALSE(wait.woken);

  // Nothing stayed registered: cancelling now queues no wake-up.
  token.cancel();
  io.restart();
  EXPECT_EQ(io.poll(), 0u);
}

TEST(CancelToken, AWaitLosingARaceLeavesNothingBehind) {
  asio::io_context io;
  const CancelToken token;
  auto timer_wins = [&]() -> asio::awaitable<std::size_t> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
    auto winner = co_await (timer.async_wait(asio::use_awaitable) || token.wait());
    co_return winner.index();
  };
  EXPECT_EQ(testing::run_to_end(io, timer_wins()), 0u);
  // The losing wait left no pending operation on the context...
  EXPECT_EQ(io.poll(), 0u);
  EXPECT_TRUE(io.stopped());
  // ...and no registration on the token.
  token.cancel();
  io.restart();
  EXPECT_EQ(io.poll(), 0u);
}

TEST(CancelToken, TheWaitOutlivesEveryCopyOfTheToken) {
  asio::io_context io;
  SpawnedWait wait;
  std::optional<CancelToken> token(std::in_place);
  const CancelToken* watcher = &*token;
  auto pending = watcher->wait();  // started only below, after the token is gone
  CancelToken keeper = *token;
  token.reset();
  asio::co_spawn(io, std::move(pending), [&wait](std::exception_ptr e) { (e ? wait.aborted : wait.woken) = true; });
  io.poll();
  keeper.cancel();
  io.run_for(5s);
  EXPECT_TRUE(wait.woken);
}

// A cancel() racing the registration of a wait on another thread must never be
// lost: every round ends with the waiter woken.
TEST(CancelToken, NoWakeUpIsLostWhenCancelRacesTheRegistration) {
  constexpr int kRounds = 300;
  for (int round = 0; round < kRounds; ++round) {
    asio::io_context io(1);
    const CancelToken token;
    SpawnedWait wait;
    spawn_wait(io, token, wait);
    std::thread canceller([&token, round] {
      if (round % 3 == 0) std::this_thread::yield();
      token.cancel();
    });
    io.run_for(5s);
    canceller.join();
    ASSERT_TRUE(wait.woken) << "round " << round;
  }
}

TEST(CancelToken, DestroyingTheContextWithASuspendedWaitIsSafe) {
  const CancelToken token;
  {
    SpawnedWait wait;
    asio::io_context io;
    spawn_wait(io, token, wait);
    io.poll();
  }  // the suspended wait is destroyed with its context and deregisters
  token.cancel();
  EXPECT_TRUE(token.is_cancelled());
}

}  // namespace
}  // namespace tarnwick::remote

#include "remote/cancel.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <latch>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "support/run.hpp"

namespace tarnwick::remote {
namespace cancel_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Spawns token.wait() on `io`; the returned flags say how it ended and on which thread.
struct SpawnedWait {
  std::atomic<bool> woken{false};
  std::atomic<bool> aborted{false};
  std::thread::id thread;
};

void spawn_wait(asio::io_context& io, const CancelToken& token, SpawnedWait& out, asio::cancellation_slot slot = {}) {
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

  // The cancel comes once this thread is inside run_for(), blocked on the wait.
  std::latch running(1);
  asio::post(io, [&running] { running.count_down(); });
  std::thread canceller([copy = token, &running] {
    running.wait();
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
  // Each thread registers its context's waits before the cancel comes.
  std::latch registered(kContexts);
  for (int i = 0; i < kContexts; ++i) {
    threads.emplace_back([&, i] {
      ids[i] = std::this_thread::get_id();
      contexts[i]->poll();
      registered.count_down();
      contexts[i]->run_for(5s);
    });
  }
  registered.wait();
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

TEST(CancelToken, FiredSaysWhetherTheTokenFiredOrTheWaitWasWithdrawn) {
  asio::io_context io;
  const CancelToken token;
  auto raced = [&](std::chrono::milliseconds timer_after) -> asio::awaitable<bool> {
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, timer_after);
    auto [order, timer_error, thrown, fired] =
        co_await asio::experimental::make_parallel_group(timer.async_wait(asio::deferred),
                                                         asio::co_spawn(executor, token.fired(), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    EXPECT_FALSE(thrown);
    co_return fired;
  };
  EXPECT_FALSE(testing::run_to_end(io, raced(1ms)));  // withdrawn: false, and no exception
  asio::steady_timer later(io, 5ms);
  later.async_wait([&](boost::system::error_code) { token.cancel(); });
  EXPECT_TRUE(testing::run_to_end(io, raced(1h)));
}

// first_of: each of the three events ends the wait with its own name; cancelling
// the wait through Asio withdraws it quietly and leaves nothing registered.
TEST(FirstOf, NamesWhatEndedTheWait) {
  enum class Fires { Deadline, First, Second, Nothing };
  struct Case {
    Fires fires;
    BoundedWait expected;
  };
  for (const Case c : {Case{Fires::Deadline, BoundedWait::Deadline}, Case{Fires::First, BoundedWait::FirstToken},
                       Case{Fires::Second, BoundedWait::SecondToken}, Case{Fires::Nothing, BoundedWait::Withdrawn}}) {
    asio::io_context io;
    const CancelToken first;
    const CancelToken second;
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (c.fires == Fires::Deadline) deadline = std::chrono::steady_clock::now() + 5ms;
    asio::cancellation_signal withdraw;
    std::optional<BoundedWait> ended;
    asio::co_spawn(io, first_of(deadline, first, second),
                   asio::bind_cancellation_slot(withdraw.slot(), [&](std::exception_ptr e, BoundedWait w) {
                     EXPECT_FALSE(e);
                     ended = w;
                   }));
    io.poll();  // the wait is now registered and suspended
    if (c.fires == Fires::Nothing) {
      EXPECT_FALSE(ended);  // with no deadline and no token fired, only withdrawing ends it
      withdraw.emit(asio::cancellation_type::terminal);
    }
    asio::steady_timer fire(io, 5ms);
    fire.async_wait([&](boost::system::error_code) {
      if (c.fires == Fires::First) first.cancel();
      if (c.fires == Fires::Second) second.cancel();
    });
    io.restart();
    io.run_for(5s);  // returns once the wait and the timer have both ended
    ASSERT_TRUE(ended);
    EXPECT_EQ(*ended, c.expected);
    // Nothing stayed registered on either token.
    first.cancel();
    second.cancel();
    io.restart();
    EXPECT_EQ(io.poll(), 0u);
  }
}

TEST(FirstOf, ATokenThatFiredAlreadyEndsItWithoutADeadline) {
  asio::io_context io;
  const CancelToken first;
  const CancelToken second;
  second.cancel();
  EXPECT_EQ(testing::run_to_end(io, first_of(std::nullopt, first, second)), BoundedWait::SecondToken);
  first.cancel();
  const auto both = testing::run_to_end(io, first_of(std::nullopt, first, second));
  EXPECT_TRUE(both == BoundedWait::FirstToken || both == BoundedWait::SecondToken);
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

// --- hooks ---------------------------------------------------------------------

TEST(CancelHook, RunsOnceOnItsOwnThreadWhenTheTokenIsCancelledFromAnother) {
  asio::io_context io(1);
  const CancelToken token;
  CancelHook hook;
  int runs = 0;
  std::thread::id ran_on;
  ASSERT_TRUE(hook.hook(token, io.get_executor(), [&] {
    ++runs;
    ran_on = std::this_thread::get_id();
  }));
  EXPECT_TRUE(hook.hooked_to(token));
  std::thread([&token] {
    token.cancel();
    token.cancel();
  }).join();
  EXPECT_EQ(runs, 0);  // posted, not run by the cancelling thread
  io.run();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

// What happens to a hook between hooking it and the token's cancellation (or
// instead of the hooking).
enum class HookStep {
  Nothing,
  UnhookBeforeTheCancel,
  UnhookAfterTheCancel,  // the callback is posted already
  DestroyAfterTheCancel,
  HookAnotherToken,
  MoveIntoAnotherHook,
  CancelBeforeHooking,
  HookAFiredToken,  // refused, and what was hooked before is unhooked all the same
};

struct HookCase {
  const char* name;
  HookStep step;
  bool runs;
};

const HookCase kHooks[] = {
    {"Kept", HookStep::Nothing, true},
    {"UnhookedBeforeTheCancel", HookStep::UnhookBeforeTheCancel, false},
    {"UnhookedOnceTheCallbackIsPosted", HookStep::UnhookAfterTheCancel, false},
    {"DestroyedOnceTheCallbackIsPosted", HookStep::DestroyAfterTheCancel, false},
    {"HookedToAnotherToken", HookStep::HookAnotherToken, false},
    {"MovedIntoAnotherHook", HookStep::MoveIntoAnotherHook, true},
    {"TokenFiredBeforeTheHooking", HookStep::CancelBeforeHooking, false},
    {"HookedAgainToATokenThatFired", HookStep::HookAFiredToken, false},
};

class CancelHookCase : public ::testing::TestWithParam<HookCase> {};

TEST_P(CancelHookCase, RunsOnlyWhileHooked) {
  const HookCase& c = GetParam();
  asio::io_context io(1);
  const CancelToken token;
  const CancelToken other;
  int runs = 0;
  std::optional<CancelHook> hook(std::in_place);
  CancelHook moved_to;
  if (c.step == HookStep::CancelBeforeHooking) token.cancel();
  const bool hooked = hook->hook(token, io.get_executor(), [&runs] { ++runs; });
  EXPECT_EQ(hooked, c.step != HookStep::CancelBeforeHooking);
  EXPECT_EQ(hook->hooked_to(token), hooked);
  switch (c.step) {
    case HookStep::UnhookBeforeTheCancel: hook->unhook(); break;
    case HookStep::HookAnotherToken:
      ASSERT_TRUE(hook->hook(other, io.get_executor(), [&runs] { runs += 10; }));
      EXPECT_TRUE(hook->hooked_to(other));
      EXPECT_FALSE(hook->hooked_to(token));
      break;
    case HookStep::HookAFiredToken:
      other.cancel();
      EXPECT_FALSE(hook->hook(other, io.get_executor(), [&runs] { runs += 10; }));
      EXPECT_FALSE(hook->hooked_to(other));
      EXPECT_FALSE(hook->hooked_to(token));
      break;
    case HookStep::MoveIntoAnotherHook:
      moved_to = std::move(*hook);
      hook.reset();
      EXPECT_TRUE(moved_to.hooked_to(token));
      break;
    default: break;
  }
  token.cancel();
  if (c.step == HookStep::UnhookAfterTheCancel) hook->unhook();
  if (c.step == HookStep::DestroyAfterTheCancel) hook.reset();
  io.run();
  EXPECT_EQ(runs, c.runs ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Steps, CancelHookCase, ::testing::ValuesIn(kHooks),
                         [](const auto& info) { return std::string(info.param.name); });

// A token shared by a hundred thousand hooks (one per event stream) and waits, which
// come and go in no particular order and take over the places of those gone: each
// kept hook runs once at the cancellation, and none that left runs. (With a scan per
// leave this would take minutes; bench_cancel measures it.)
TEST(CancelHook, AHundredThousandComingAndGoingInShuffledOrderRunExactlyAsHooked) {
  constexpr std::size_t kHooks = 100'000;
  asio::io_context io(1);
  const CancelToken token;
  std::vector<int> runs(2 * kHooks, 0);
  std::vector<CancelHook> hooks(kHooks);
  for (std::size_t i = 0; i < kHooks; ++i)
    ASSERT_TRUE(hooks[i].hook(token, io.get_executor(), [&runs, i] { ++runs[i]; }));
  // Waits registered among the hooks, withdrawn later.
  std::vector<asio::cancellation_signal> withdraw(100);
  std::vector<SpawnedWait> waits(withdraw.size());
  for (std::size_t w = 0; w < waits.size(); ++w) spawn_wait(io, token, waits[w], withdraw[w].slot());
  io.poll();

  std::vector<std::size_t> order(kHooks);
  for (std::size_t i = 0; i < kHooks; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::minstd_rand(22));
  // Three in four leave; every other one of those is hooked again at once, under a
  // new callback, into whichever place is free.
  std::vector<bool> expected(2 * kHooks, false);
  for (std::size_t k = 0; k < kHooks; ++k) {
    const std::size_t i = order[k];
    if (k % 4 == 3) {
      expected[i] = true;
      continue;
    }
    if (k % 2 == 0) {
      hooks[i].unhook();
    } else {
      ASSERT_TRUE(hooks[i].hook(token, io.get_executor(), [&runs, i] { ++runs[kHooks + i]; }));
      expected[kHooks + i] = true;
    }
  }
  for (auto& signal : withdraw) signal.emit(asio::cancellation_type::terminal);
  io.poll();

  token.cancel();
  io.restart();
  io.run();
  std::size_t wrong = 0;
  for (std::size_t i = 0; i < runs.size(); ++i) wrong += runs[i] != (expected[i] ? 1 : 0);
  EXPECT_EQ(wrong, 0u);
  for (const auto& wait : waits) {
    EXPECT_TRUE(wait.aborted);
    EXPECT_FALSE(wait.woken);
  }
}

// The hooks of one context share a timer that is left armed when they go: each
// hook still fires at its own deadline (an earlier one hooked later too), one that
// goes never fires, and the timer left armed for hooks that are gone keeps no run()
// from returning.
TEST(DeadlineHook, EachFiresAtItsDeadlineAndOneThatWentNever) {
  struct Step {
    const char* name;
    std::chrono::milliseconds after;
    bool unhooked;
  };
  const Step steps[] = {{"later", 120ms, false},
                        {"gone", 40ms, true},
                        {"earlier", 60ms, false},
                        {"gone too", 10ms, true},
                        {"latest", 150ms, false}};
  asio::io_context io(1);
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  std::vector<std::pair<std::string, Clock::duration>> fired;
  std::vector<DeadlineHook> hooks(std::size(steps));
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const Step& step = steps[i];
    hooks[i].hook(io.get_executor(), start + step.after,
                  [&, name = std::string(step.name)] { fired.emplace_back(name, Clock::now() - start); });
    if (step.unhooked) hooks[i].unhook();
  }
  // A wait withdrawn by an earlier deadline ends as nothing: were it taken for the
  // armed one, each would arm the timer again and withdraw the wait it replaces, a
  // loop of handlers until the deadline.
  const std::size_t handlers = io.run_for(1s);
  EXPECT_LT(handlers, 20u);
  ASSERT_EQ(fired.size(), 3u);
  EXPECT_EQ(fired[0].first, "earlier");
  EXPECT_EQ(fired[1].first, "later");
  EXPECT_EQ(fired[2].first, "latest");
  EXPECT_GE(fired[0].second, 60ms);
  EXPECT_GE(fired[1].second, 120ms);
  EXPECT_GE(fired[2].second, 150ms);
  EXPECT_LT(fired[2].second, 900ms);
}

// Many calls that each end well within their limit leave the timer armed for hooks
// that are gone: run() returns once the rest of the work is done, long before the
// timer would run out. A hook due after the armed deadline still keeps run() going
// until it fires.
TEST(DeadlineHook, ATimerLeftArmedForHooksThatWentKeepsNoRunGoing) {
  asio::io_context io(1);
  using Clock = std::chrono::steady_clock;
  const auto armed = Clock::now() + 300ms;
  bool called = false;
  asio::post(io, [&] {
    for (int i = 0; i < 1000; ++i) {
      DeadlineHook hook;
      hook.hook(io.get_executor(), armed + std::chrono::milliseconds(i), [] { ADD_FAILURE(); });
    }
    called = true;
  });
  io.run();  // the calls are done: returns with the timer armed ahead
  EXPECT_TRUE(called);
  EXPECT_LT(Clock::now(), armed);

  // Due later than the deadline the timer is armed at, so it waits behind that one.
  bool fired = false;
  DeadlineHook last;
  last.hook(io.get_executor(), armed + 50ms, [&] { fired = true; });
  io.restart();
  io.run();  // the hook still on the timer keeps it going until it fires
  EXPECT_TRUE(fired);
  EXPECT_GE(Clock::now(), armed + 50ms);
}

// Hooked and unhooked on a context that nothing runs, a hook leaves it as it would be
// without the timer: not stopped, and work posted afterwards runs at the next run(),
// which returns once that work is done.
TEST(DeadlineHook, AHookOnAContextThatNothingRunsLeavesItAsItWas) {
  asio::io_context io(1);
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + 2s;
  for (const bool destroyed : {false, true}) {
    std::optional<DeadlineHook> hook(std::in_place);
    hook->hook(io.get_executor(), deadline, [] { ADD_FAILURE(); });
    if (destroyed) {
      hook.reset();
    } else {
      hook->unhook();
    }
    EXPECT_FALSE(io.stopped());
  }
  bool ran = false;
  asio::post(io, [&] { ran = true; });
  io.run();
  EXPECT_TRUE(ran);
  EXPECT_LT(Clock::now(), deadline);
}

// A hook assigned over goes as if unhooked: the timer it was on keeps no run() going.
TEST(DeadlineHook, AHookAssignedOverIsUnhooked) {
  asio::io_context io(1);
  using Clock = std::chrono::steady_clock;
  {
    DeadlineHook kept;
    DeadlineHook other;
    kept.hook(io.get_executor(), Clock::now() + 10s, [] { ADD_FAILURE(); });
    other.hook(io.get_executor(), Clock::now() + 10s, [] { ADD_FAILURE(); });
    kept = std::move(other);
  }
  const auto started = Clock::now();
  io.run();
  EXPECT_LT(Clock::now() - started, 1s);
}

// A call suspended with its hook when its context is destroyed: the hook goes with
// the call's frame, while the context shuts down, and never runs.
TEST(DeadlineHook, AHookInACallThatItsContextOutlivesNeverRuns) {
  bool reached = false;
  {
    asio::io_context io(1);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          DeadlineHook hook;
          hook.hook(co_await asio::this_coro::executor, std::chrono::steady_clock::now() + 1h, [] { ADD_FAILURE(); });
          asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::steady_clock::time_point::max());
          reached = true;
          co_await never.async_wait(asio::use_awaitable);
        },
        asio::detached);
    io.run_for(20ms);
  }
  EXPECT_TRUE(reached);
}

}  // namespace cancel_test
}  // namespace tarnwick::remote

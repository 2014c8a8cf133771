#include "remote/race.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "remote/task.hpp"
#include "support/remote_error.hpp"
#include "support/run.hpp"

namespace tarnwick::remote {
namespace race_test {

namespace asio = boost::asio;
using testing::FailsWith;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// An operation that ignores per-operation cancellation, as a connection whose I/O
// is not cancellable would: only cancelling `gate` directly (what `abandon` does
// here) ends it.
asio::awaitable<Result<int>> stubborn(asio::steady_timer& gate) {
  co_await gate.async_wait(
      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::as_tuple(asio::use_awaitable)));
  co_return failure(RemoteError::Transport{"abandoned"});
}

asio::awaitable<Result<int>> after(Clock::duration delay, Result<int> outcome) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
  co_return outcome;
}

// Cancels `token` after `delay`, from the context's own thread.
void cancel_later(asio::io_context& io, CancelToken token, Clock::duration delay) {
  auto timer = std::make_shared<asio::steady_timer>(io, delay);
  timer->async_wait([timer, token](boost::system::error_code) { token.cancel(); });
}

// Both races: the one of two spawned branches, and the one on hooks, which awaits an
// operation in place and needs it to end once abandoned or cancelled through Asio.
enum class Impl { Spawned, Hooked };
constexpr Impl kImpls[] = {Impl::Spawned, Impl::Hooked};

std::string name(Impl impl) { return impl == Impl::Spawned ? "race" : "race_hooked"; }

asio::awaitable<Result<int>> race_by(Impl impl, asio::awaitable<Result<int>> operation,
                                     std::optional<Clock::time_point> deadline, const CancelToken& transport,
                                     const CancelToken& caller, std::function<void()> abandon = {}) {
  if (impl == Impl::Spawned) return race<int>(std::move(operation), deadline, transport, caller, std::move(abandon));
  return race_hooked<int>(std::move(operation), deadline, transport, caller, std::move(abandon));
}

enum class Winner { Operation, Deadline, Transport, Caller };

struct Case {
  const char* name;
  Winner winner;
};

class RaceWinner : public ::testing::TestWithParam<Case> {};

TEST_P(RaceWinner, DecidesTheOutcomeAndAbandonsALosingOperation) {
  for (const Impl impl : kImpls) {
    SCOPED_TRACE(name(impl));
    const Case& c = GetParam();
    asio::io_context io(1);
    const CancelToken transport;
    const CancelToken caller;
    asio::steady_timer gate(io, Clock::time_point::max());
    int abandoned = 0;
    auto abandon = [&] {
      ++abandoned;
      gate.cancel();
    };

    std::optional<Clock::time_point> deadline;
    auto operation = c.winner == Winner::Operation ? after(1ms, 7) : stubborn(gate);
    switch (c.winner) {
      case Winner::Operation: deadline = Clock::now() + 10s; break;
      case Winner::Deadline: deadline = Clock::now() + 20ms; break;
      case Winner::Transport: cancel_later(io, transport, 10ms); break;
      case Winner::Caller: cancel_later(io, caller, 10ms); break;
    }

    const auto started = Clock::now();
    auto outcome = testing::run_to_end(io, race_by(impl, std::move(operation), deadline, transport, caller, abandon));
    const auto took = Clock::now() - started;

    switch (c.winner) {
      case Winner::Operation:
        ASSERT_TRUE(outcome);
        EXPECT_EQ(*outcome, 7);
        break;
      case Winner::Deadline:
        ASSERT_THAT(outcome, FailsWith<RemoteError::TimedOut>());
        EXPECT_GE(took, 20ms);
        break;
      case Winner::Transport: ASSERT_THAT(outcome, FailsWith<RemoteError::Closed>()); break;
      case Winner::Caller: ASSERT_THAT(outcome, FailsWith<RemoteError::Cancelled>()); break;
    }
    EXPECT_EQ(abandoned, c.winner == Winner::Operation ? 0 : 1);
    EXPECT_LT(took, 5s);

    // The losers were withdrawn: nothing is pending, and firing the tokens now
    // queues nothing.
    transport.cancel();
    caller.cancel();
    io.restart();
    EXPECT_EQ(io.poll(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Outcomes, RaceWinner,
                         ::testing::Values(Case{"Operation", Winner::Operation}, Case{"Deadline", Winner::Deadline},
                                           Case{"Transport", Winner::Transport}, Case{"Caller", Winner::Caller}),
                         [](const auto& info) { return std::string(info.param.name); });

// An operation that ends in the very turn a token fires, or after its deadline
// has passed, is no more ready than they are: over many races either outcome comes
// up, each about half the time. Alone, the operation always wins.
enum class AlsoReady { Nothing, Caller, Transport, Deadline };

struct FairCase {
  const char* name;
  AlsoReady also;
};

class RaceFairness : public ::testing::TestWithParam<FairCase> {};

TEST_P(RaceFairness, PicksAtRandomAmongTheOutcomesReadyTogether) {
  for (const Impl impl : kImpls) {
    SCOPED_TRACE(name(impl));
    const AlsoReady also = GetParam().also;
    constexpr int kTrials = 400;
    int operation_won = 0;
    for (int trial = 0; trial < kTrials; ++trial) {
      asio::io_context io(1);
      const CancelToken transport;
      const CancelToken caller;
      const auto deadline = Clock::now() + (also == AlsoReady::Deadline ? 1ms : 10s);
      // Ends with a value in the turn it started, having fired a token or outlasted
      // the deadline (without yielding) first.
      auto operation = [&]() -> asio::awaitable<Result<int>> {
        switch (also) {
          case AlsoReady::Nothing: break;
          case AlsoReady::Caller: caller.cancel(); break;
          case AlsoReady::Transport: transport.cancel(); break;
          case AlsoReady::Deadline:
            while (Clock::now() < deadline) {
            }
            break;
        }
        co_return 7;
      };
      auto outcome = testing::run_to_end(io, race_by(impl, operation(), deadline, transport, caller), 5s);
      if (outcome) {
        EXPECT_EQ(*outcome, 7);
        ++operation_won;
        continue;
      }
      switch (also) {
        case AlsoReady::Nothing: ADD_FAILURE() << outcome.error().describe(); break;
        case AlsoReady::Caller: EXPECT_THAT(outcome, FailsWith<RemoteError::Cancelled>()); break;
        case AlsoReady::Transport: EXPECT_THAT(outcome, FailsWith<RemoteError::Closed>()); break;
        case AlsoReady::Deadline: EXPECT_THAT(outcome, FailsWith<RemoteError::TimedOut>()); break;
      }
    }
    if (also == AlsoReady::Nothing) {
      EXPECT_EQ(operation_won, kTrials);
    } else {
      // Half of 400 on average; a quarter is ten standard deviations away.
      EXPECT_GE(operation_won, kTrials / 4);
      EXPECT_LE(operation_won, kTrials * 3 / 4);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Ready, RaceFairness,
                         ::testing::Values(FairCase{"OperationAlone", AlsoReady::Nothing},
                                           FairCase{"CallerTokenInTheSameTurn", AlsoReady::Caller},
                                           FairCase{"TransportTokenInTheSameTurn", AlsoReady::Transport},
                                           FairCase{"DeadlinePassedInTheSameTurn", AlsoReady::Deadline}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Race, AnOperationThatFailsIsAWinnerToo) {
  for (const Impl impl : kImpls) {
    SCOPED_TRACE(name(impl));
    asio::io_context io(1);
    const CancelToken transport;
    const CancelToken caller;
    auto outcome = testing::run_to_end(
        io, race_by(impl, after(0ms, failure(RemoteError::Transport{"refused"})), std::nullopt, transport, caller), 5s);
    EXPECT_THAT(outcome, FailsWith<RemoteError::Transport>());
  }
}

// A deadline already past has won before the operation could start: the operation is
// never started (nothing is connected), and the race ends without waiting.
TEST(Race, ADeadlineAlreadyPastTimesOutAtOnce) {
  for (const Impl impl : kImpls) {
    SCOPED_TRACE(name(impl));
    asio::io_context io(1);
    const CancelToken transport;
    const CancelToken caller;
    bool started = false;
    auto operation = [&]() -> asio::awaitable<Result<int>> {
      started = true;
      co_return 7;
    };
    const auto began = Clock::now();
    auto outcome = testing::run_to_end(io, race_by(impl, operation(), Clock::now() - 1s, transport, caller), 5s);
    EXPECT_THAT(outcome, FailsWith<RemoteError::TimedOut>());
    EXPECT_FALSE(started);
    EXPECT_LT(Clock::now() - began, 1s);
  }
}

// The rival that fires first decides the outcome: one that fires later, while the
// abandoned operation winds down, changes nothing.
TEST(Race, TheFirstRivalToFireKeepsItsOutcomeWhileTheOperationWindsDown) {
  enum class Rival { Deadline, Transport, Caller };
  struct Case {
    Rival first;
    Rival second;
  };
  for (const Impl impl : kImpls)
    for (const Case c : {Case{Rival::Deadline, Rival::Caller}, Case{Rival::Caller, Rival::Transport},
                         Case{Rival::Transport, Rival::Deadline}}) {
      SCOPED_TRACE(name(impl));
      asio::io_context io(1);
      const CancelToken transport;
      const CancelToken caller;
      asio::steady_timer gate(io, Clock::time_point::max());
      asio::steady_timer wound_down(io);
      // Abandoned, the operation takes a while to end.
      auto abandon = [&] {
        wound_down.expires_after(40ms);
        wound_down.async_wait([&](boost::system::error_code) { gate.cancel(); });
      };
      std::optional<Clock::time_point> deadline;
      auto fire = [&](Rival rival, Clock::duration after) {
        if (rival == Rival::Deadline) deadline = Clock::now() + after;
        if (rival == Rival::Transport) cancel_later(io, transport, after);
        if (rival == Rival::Caller) cancel_later(io, caller, after);
      };
      fire(c.first, 10ms);
      fire(c.second, 25ms);
      auto outcome = testing::run_to_end(io, race_by(impl, stubborn(gate), deadline, transport, caller, abandon), 5s);
      switch (c.first) {
        case Rival::Deadline: EXPECT_THAT(outcome, FailsWith<RemoteError::TimedOut>()); break;
        case Rival::Transport: EXPECT_THAT(outcome, FailsWith<RemoteError::Closed>()); break;
        case Rival::Caller: EXPECT_THAT(outcome, FailsWith<RemoteError::Cancelled>()); break;
      }
    }
}

// A token that has fired before the race starts has won already: the operation is
// never started.
TEST(Race, ATokenCancelledBeforehandWinsWithoutStartingTheOperation) {
  struct Case {
    bool transport_fired;
    bool caller_fired;
  };
  for (const Impl impl : kImpls)
    for (const Case c : {Case{true, false}, Case{false, true}, Case{true, true}}) {
      SCOPED_TRACE(name(impl));
      asio::io_context io(1);
      const CancelToken transport;
      const CancelToken caller;
      if (c.transport_fired) transport.cancel();
      if (c.caller_fired) caller.cancel();
      bool started = false;
      auto operation = [&]() -> asio::awaitable<Result<int>> {
        started = true;
        co_return 7;
      };
      auto outcome = testing::run_to_end(io, race_by(impl, operation(), std::nullopt, transport, caller), 5s);
      EXPECT_FALSE(started);
      if (!c.caller_fired) {
        EXPECT_THAT(outcome, FailsWith<RemoteError::Closed>());
      } else if (!c.transport_fired) {
        EXPECT_THAT(outcome, FailsWith<RemoteError::Cancelled>());
      } else {
        EXPECT_THAT(outcome, ::testing::AnyOf(FailsWith<RemoteError::Closed>(), FailsWith<RemoteError::Cancelled>()));
      }
    }
}

// Spawns `task`, lets it reach its wait, aborts it, and runs the context until nothing
// is left: the task has finished.
void abort_once_waiting(asio::io_context& io, asio::awaitable<void> task) {
  TaskHandle handle = spawn_task(io.get_executor(), std::move(task));
  io.poll();
  handle.abort();
  io.restart();
  io.run_for(5s);
  EXPECT_TRUE(io.stopped());
  EXPECT_TRUE(handle.is_finished());
}

TEST(Race, AbortingTheTaskAroundARaceAbandonsTheOperation) {
  asio::io_context io(1);
  const CancelToken transport;
  const CancelToken caller;
  asio::steady_timer gate(io, Clock::time_point::max());
  bool abandoned = false;
  bool returned = false;
  auto task = [&]() -> asio::awaitable<void> {
    [[maybe_unused]] auto outcome = co_await race<int>(stubborn(gate), std::nullopt, transport, caller, [&] {
      abandoned = true;
      gate.cancel();
    });
    returned = true;
  };
  abort_once_waiting(io, task());
  EXPECT_TRUE(abandoned);
  EXPECT_FALSE(returned);
}

// The race on hooks awaits its operation in place: aborting the task reaches the
// operation through Asio, and the operation is abandoned too.
TEST(RaceHooked, AbortingTheTaskAroundItEndsTheOperationAndAbandonsIt) {
  asio::io_context io(1);
  const CancelToken transport;
  const CancelToken caller;
  bool abandoned = false;
  bool operation_ended = false;
  bool returned = false;
  auto operation = [&]() -> asio::awaitable<Result<int>> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    operation_ended = true;
    co_return failure(RemoteError::Transport{"aborted"});
  };
  auto task = [&]() -> asio::awaitable<void> {
    [[maybe_unused]] auto outcome =
        co_await race_hooked<int>(operation(), Clock::now() + 1h, transport, caller, [&] { abandoned = true; });
    returned = true;
  };
  abort_once_waiting(io, task());
  EXPECT_TRUE(operation_ended);
  EXPECT_TRUE(abandoned);
  EXPECT_FALSE(returned);
}

}  // namespace race_test
}  // namespace tarnwick::remote

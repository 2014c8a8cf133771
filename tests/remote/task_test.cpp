/*
 * Checks that a task started by spawn_task ends wherever it is suspended once its handle aborts
 * it, is dropped or is assigned over, and that none of its work stays queued on the context.
 * SmallLoop supplies a coroutine with four successive waits; the parameterized test releases the
 * first few, aborts at the next one and drains the context. Alive counts live frames in a counter
 * owned by the test, so a leaked frame shows as a nonzero count. The remaining tests cover
 * exceptions, moves, empty handles and contexts destroyed before the handle.
 */
#include "remote/task.hpp"

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "remote/cancel.hpp"
#include "remote/race.hpp"
#include "support/remote_error.hpp"

namespace tarnwick::remote {
namespace task_test {

namespace asio = boost::asio;
using testing::FailsWith;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Counts the coroutine frames of a test task that are still alive.
struct Alive {
  int& count;
  explicit Alive(int& c) : count(c) { ++count; }
  ~Alive() { --count; }
};

// Runs every ready handler, and those they make ready, without blocking.
void settle(asio::io_context& io) {
  // A context that has run out of work is stopped and runs nothing more until restart(), so each
  // call begins with one.
  io.restart();
  while (io.poll() > 0) {
  }
}

// Runs the context until it runs out of work; whether it did (rather than hitting
// the limit) is the return value.
bool drain(asio::io_context& io, std::chrono::steady_clock::duration limit = 5s) {
  io.restart();
  io.run_for(limit);
  // A leftover one-hour timer counts as outstanding work: run_for would then return at the 5 s
  // limit with the context not stopped, and the result is false.
  return io.stopped();
}

asio::awaitable<Result<int>> never_ending() {
  asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
  co_await timer.async_wait(asio::use_awaitable);
  co_return 0;
}

// A loop with one waiting point of each kind the client uses; each is released by
// the test. `reached` is the number of points passed.
struct SmallLoop {
  // The sockets are the two ends of one connection, so a byte written to writer stays buffered
  // until run() reads it from reader, even when it is written before the task starts.
  explicit SmallLoop(asio::io_context& io) : reader(io), writer(io) { asio::local::connect_pair(reader, writer); }

  std::array<CancelToken, 3> release;
  CancelToken transport;
  asio::local::stream_protocol::socket reader;
  asio::local::stream_protocol::socket writer;
  int reached = 0;
  int frames = 0;

  void release_point(int point) {
    if (point < 3) {
      release[point].cancel();
    } else {
      asio::write(writer, asio::buffer("x", 1));
    }
  }

  asio::awaitable<void> run() {
    // Lives in the coroutine frame, so frames drops back to 0 whether the body runs to its end or
    // the frame is destroyed at a wait.
    const Alive alive(frames);
    co_await release[0].wait();  // a token
    reached = 1;
    {
      asio::steady_timer long_timer(co_await asio::this_coro::executor, 1h);
      co_await (long_timer.async_wait(asio::use_awaitable) || release[1].wait());  // a timer or a token
    }
    reached = 2;
    auto raced = co_await race<int>(never_ending(), std::nullopt, transport, release[2]);  // a whole race
    // EXPECT rather than ASSERT, whose plain return statement is not allowed in a coroutine.
    EXPECT_THAT(raced, FailsWith<RemoteError::Cancelled>());
    reached = 3;
    char byte = 0;
    co_await reader.async_read_some(asio::buffer(&byte, 1), asio::use_awaitable);  // a socket
    reached = 4;
  }
};

constexpr int kPoints = 4;

class AbortAtEveryWaitingPoint : public ::testing::TestWithParam<int> {};

TEST_P(AbortAtEveryWaitingPoint, EndsThereAndLeavesNothingBehind) {
  const int point = GetParam();
  asio::io_context io(1);
  SmallLoop loop(io);
  // With point 2, tokens 0 and 1 are cancelled up front, so the task passes both waits and
  // suspends in the race with reached at 2.
  for (int i = 0; i < point; ++i) loop.release_point(i);

  TaskHandle handle = spawn_task(io.get_executor(), loop.run());
  settle(io);
  ASSERT_EQ(loop.reached, point);
  ASSERT_FALSE(handle.is_finished());

  handle.abort();
  EXPECT_TRUE(drain(io)) << "work was left pending after the abort";
  EXPECT_TRUE(handle.is_finished());
  // An abort mistaken for a release would let the body go on and raise reached.
  EXPECT_EQ(loop.reached, point);
  EXPECT_EQ(loop.frames, 0);
}

// Range leaves out its end, so the points are 0 to 3, one for each wait in run().
INSTANTIATE_TEST_SUITE_P(Points, AbortAtEveryWaitingPoint, ::testing::Range(0, kPoints));

TEST(TaskHandle, ATaskReleasedAtEveryPointRunsToItsEnd) {
  asio::io_context io(1);
  SmallLoop loop(io);
  for (int i = 0; i < kPoints; ++i) loop.release_point(i);
  TaskHandle handle = spawn_task(io.get_executor(), loop.run());
  EXPECT_FALSE(handle.is_finished());  // nothing runs before the context does
  EXPECT_TRUE(drain(io));
  EXPECT_TRUE(handle.is_finished());
  EXPECT_EQ(loop.reached, kPoints);
  handle.abort();  // a finished task: nothing happens
  EXPECT_TRUE(handle.is_finished());
}

TEST(TaskHandle, DroppingTheHandleAbortsTheTask) {
  asio::io_context io(1);
  const CancelToken never;
  int frames = 0;
  bool passed = false;
  // A coroutine lambda reads its captures through the closure object, so task has to outlive the
  // coroutine it starts.
  auto task = [&]() -> asio::awaitable<void> {
    const Alive alive(frames);
    co_await never.wait();
    passed = true;
  };
  {
    TaskHandle handle = spawn_task(io.get_executor(), task());
    settle(io);
    ASSERT_EQ(frames, 1);
  }
  EXPECT_TRUE(drain(io));
  EXPECT_EQ(frames, 0);
  EXPECT_FALSE(passed);
}

TEST(TaskHandle, MoveAssigningOverAHandleAbortsItsTask) {
  asio::io_context io(1);
  const CancelToken never;
  int frames = 0;
  auto task = [&]() -> asio::awaitable<void> {
    const Alive alive(frames);
    co_await never.wait();
  };
  TaskHandle first = spawn_task(io.get_executor(), task());
  TaskHandle second = spawn_task(io.get_executor(), task());
  settle(io);
  ASSERT_EQ(frames, 2);

  first = std::move(second);  // the first task goes, the second lives on in `first`
  settle(io);
  EXPECT_EQ(frames, 1);
  EXPECT_FALSE(first.is_finished());

  TaskHandle moved(std::move(first));
  settle(io);
  EXPECT_EQ(frames, 1);
  moved.abort();
  EXPECT_TRUE(drain(io));
  EXPECT_EQ(frames, 0);
  EXPECT_TRUE(moved.is_finished());
}

TEST(TaskHandle, AThrowingTaskIsFinishedAndTheExceptionGoesNowhere) {
  asio::io_context io(1);
  auto task = []() -> asio::awaitable<void> {
    // The post moves the throw into a later handler; an exception escaping from there would come
    // out of run_for and fail the EXPECT_NO_THROW.
    co_await asio::post(asio::use_awaitable);
    throw std::runtime_error("lost");
  };
  TaskHandle handle = spawn_task(io.get_executor(), task());
  EXPECT_NO_THROW(drain(io));
  EXPECT_TRUE(handle.is_finished());
}

TEST(TaskHandle, AHandleOutlivingItsDestroyedContextIsSafeToAbortAndDrop) {
  const CancelToken never;
  // Declared before the context, because destroying the context destroys the frame, and ~Alive
  // then writes to frames.
  int frames = 0;
  std::optional<TaskHandle> handle;
  auto task = [&]() -> asio::awaitable<void> {
    const Alive alive(frames);
    co_await never.wait();
  };
  {
    asio::io_context io(1);
    handle = spawn_task(io.get_executor(), task());
    settle(io);
    ASSERT_EQ(frames, 1);
  }  // destroys the suspended task
  EXPECT_EQ(frames, 0);
  EXPECT_TRUE(handle->is_finished());
  handle->abort();
  handle.reset();
}

TEST(TaskHandle, ATaskOutlivingItsHandleThatIsNeverRunIsDestroyedWithItsContext) {
  int frames = 0;
  auto task = [&]() -> asio::awaitable<void> {
    const Alive alive(frames);
    co_return;
  };
  {
    asio::io_context io(1);
    { TaskHandle handle = spawn_task(io.get_executor(), task()); }
  }
  // A body that never starts leaves the count at 0, and one that does start has to undo its
  // increment.
  EXPECT_EQ(frames, 0);
}

TEST(TaskHandle, ADefaultHandleHasNoTask) {
  TaskHandle handle;
  EXPECT_TRUE(handle.is_finished());
  handle.abort();
}

}  // namespace task_test
}  // namespace tarnwick::remote

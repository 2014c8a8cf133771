/*
 * Exercises the channel that carries requests from any thread to one awaiting coroutine. Senders
 * are copied and push without waiting, while the receiver is awaited on an io_context, often in a
 * race against a timer. The tests hold it to three promises: each sender's order is kept, a
 * receive that is cancelled or loses a race takes no request, and closing the receiver refuses
 * later sends and breaks the promises still queued. Several tests first poll the context so that
 * the receive is really waiting before the event under test happens.
 */
#include "core/request.hpp"

#include <chrono>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "support/run.hpp"

namespace tarnwick::finder {
namespace request_test {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// Returns a marker for other kinds of request, so an unexpected one shows up as a mismatch in the
// compared list instead of throwing.
std::string badge_path(const Request& request) {
  const auto* badge = std::get_if<Request::Badge>(&request.value);
  return badge != nullptr ? badge->path : "<not a badge>";
}

// Receives `count` requests, or as many as arrive before `limit` passes between two.
asio::awaitable<void> receive_some(RequestReceiver& receiver, std::size_t count, std::vector<std::string>& out,
                                   std::chrono::milliseconds limit = 5s) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Counts what the list already holds: called with 120 entries and a count of 300, it receives
  // 180 more. The racing test relies on this to collect the rest.
  while (out.size() < count) {
    timer.expires_after(limit);
    // The operator waits for whichever side finishes first and cancels the other. Index 0 is a
    // request and index 1 the timer, in which case the caller sees the shortfall in the list's
    // size.
    auto next = co_await (receiver.receive() || timer.async_wait(asio::use_awaitable));
    if (next.index() == 1) co_return;
    out.push_back(badge_path(std::get<0>(next)));
  }
}

// Only the order within one sender is promised; requests of different senders may interleave
// freely. The receiver runs while the threads are still sending, so waking and queueing are both
// exercised.
TEST(RequestChannel, EachSendersRequestsArriveInSendOrder) {
  constexpr int kSenders = 4;
  constexpr int kEach = 500;
  auto [sender, receiver] = RequestChannel::make();
  std::vector<std::thread> threads;
  for (int s = 0; s < kSenders; ++s) {
    threads.emplace_back([s, copy = sender] {
      for (int i = 0; i < kEach; ++i)
        EXPECT_TRUE(copy.try_send(Request::Badge{std::to_string(s) + "/" + std::to_string(i)}));
    });
  }
  asio::io_context io;
  std::vector<std::string> received;
  testing::run_to_end(io, receive_some(receiver, kSenders * kEach, received));
  // Joined before the first assertion that can leave the test, because destroying a joinable
  // thread terminates the process.
  for (auto& thread : threads) thread.join();

  ASSERT_EQ(received.size(), static_cast<std::size_t>(kSenders * kEach));
  std::map<std::string, int> last;
  for (const std::string& path : received) {
    const auto slash = path.find('/');
    const std::string who = path.substr(0, slash);
    const int n = std::stoi(path.substr(slash + 1));
    const auto it = last.find(who);
    // A sender's first number must be 0 and each later one its predecessor plus 1, so a lost,
    // repeated or swapped request fails here. "2/17" is number 17 of sender 2 and must follow 16.
    EXPECT_EQ(n, it == last.end() ? 0 : it->second + 1) << "sender " << who;
    last[who] = n;
  }
}

TEST(RequestChannel, SendsFailOnceTheReceiverIsGone) {
  auto [sender, receiver] = RequestChannel::make();
  std::promise<bool> queued_reply;
  std::future<bool> queued = queued_reply.get_future();
  // The promise moves into the request, so the queued request is its sole owner and the future
  // learns of its destruction.
  ASSERT_TRUE(sender.try_send(Request::Folder{"/v", std::move(queued_reply)}));

  { const RequestReceiver gone = std::move(receiver); }

  // What was queued dies with the receiver: the asker is not left waiting.
  ASSERT_EQ(queued.wait_for(0s), std::future_status::ready);
  EXPECT_THROW(queued.get(), std::future_error);

  std::promise<bool> late_reply;
  std::future<bool> late = late_reply.get_future();
  // A refused request is destroyed along with its promise, so the asker gets an error at once here
  // too.
  EXPECT_FALSE(sender.try_send(Request::Folder{"/w", std::move(late_reply)}));
  ASSERT_EQ(late.wait_for(0s), std::future_status::ready);
  EXPECT_THROW(late.get(), std::future_error);
  EXPECT_FALSE(RequestSender(sender).try_send(Request::Badge{"/x"}));
}

// Assigning over a receiver must close the channel it held, or its senders would go on queueing
// for nobody. The moved channel stays open under its new owner.
TEST(RequestChannel, MovingAReceiverOverAnotherClosesTheOther) {
  auto [first_sender, first] = RequestChannel::make();
  auto [second_sender, second] = RequestChannel::make();
  first = std::move(second);
  EXPECT_FALSE(first_sender.try_send(Request::Badge{"/a"}));
  EXPECT_TRUE(second_sender.try_send(Request::Badge{"/b"}));
}

TEST(RequestChannel, AReceiveThatLosesARaceIsWithdrawnAndTakesNothing) {
  auto [sender, receiver] = RequestChannel::make();
  asio::io_context io;
  int timer_won = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
        auto first = co_await (receiver.receive() || timer.async_wait(asio::use_awaitable));
        timer_won += first.index() == 1 ? 1 : 0;
      },
      asio::detached);
  // run() returns only when nothing is left registered: a wait left behind in the
  // channel would keep the context busy, or would complete later into nothing.
  const auto ran = io.run_for(5s);
  // A context counts as stopped when it runs out of work. If the five seconds had passed with the
  // receive still registered, this would be false.
  EXPECT_TRUE(io.stopped()) << "a withdrawn receive left work behind";
  EXPECT_GT(ran, 0u);
  EXPECT_EQ(timer_won, 1);

  // The channel still works afterwards: a receive already waiting is woken by a send
  // from another thread.
  std::vector<std::string> received;
  bool done = false;
  asio::co_spawn(io, receive_some(receiver, 1, received), [&done](std::exception_ptr) { done = true; });
  // The context stopped when its work ran out, and without a restart poll() would return without
  // running the new coroutine.
  io.restart();
  io.poll();  // the receive is now waiting
  ASSERT_FALSE(done);
  std::thread later([copy = sender] { EXPECT_TRUE(copy.try_send(Request::Badge{"/after"})); });
  io.run_for(5s);  // returns once the receive has ended
  later.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(received, std::vector<std::string>{"/after"});
}

// Requests already queued when a receive races a timer that is already due: whichever
// wins, no request is taken by a losing receive, so every one arrives exactly once
// and in order.
TEST(RequestChannel, RacingAnExpiredTimerLosesNoRequest) {
  constexpr int kRounds = 300;
  auto [sender, receiver] = RequestChannel::make();
  asio::io_context io;
  std::vector<std::string> received;
  int timer_wins = 0;
  testing::run_to_end(io, [&]() -> asio::awaitable<void> {
    asio::steady_timer due(co_await asio::this_coro::executor);
    for (int i = 0; i < kRounds; ++i) {
      EXPECT_TRUE(sender.try_send(Request::Badge{std::to_string(i)}));
      // The earliest possible time makes the wait due at once, so both sides of the race are ready
      // and either may win.
      due.expires_at(asio::steady_timer::time_point::min());
      auto next = co_await (receiver.receive() || due.async_wait(asio::use_awaitable));
      if (next.index() == 0) {
        received.push_back(badge_path(std::get<0>(next)));
      } else {
        ++timer_wins;
      }
    }
  }());
  // Collects the requests left queued by rounds that went to the timer. The short limit turns a
  // lost request into a short list instead of a long wait.
  testing::run_to_end(io, receive_some(receiver, kRounds, received, 200ms));

  ASSERT_EQ(received.size(), static_cast<std::size_t>(kRounds)) << timer_wins << " rounds went to the timer";
  for (int i = 0; i < kRounds; ++i) EXPECT_EQ(received[static_cast<std::size_t>(i)], std::to_string(i));
}

// The signal is bound to the spawned coroutine and must reach the receive it is suspended in. The
// receive then ends with operation_aborted, thrown through the coroutine into the completion
// handler.
TEST(RequestChannel, PerOperationCancellationEndsAWaitingReceive) {
  auto [sender, receiver] = RequestChannel::make();
  asio::io_context io;
  asio::cancellation_signal signal;
  std::exception_ptr outcome;
  bool completed = false;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { (void)co_await receiver.receive(); },
      asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) {
        completed = true;
        outcome = e;
      }));
  io.poll();  // the receive is now waiting
  ASSERT_FALSE(completed) << "nothing was sent";
  signal.emit(asio::cancellation_type::terminal);
  io.restart();
  io.run_for(5s);
  ASSERT_TRUE(completed);
  ASSERT_TRUE(outcome);
  try {
    std::rethrow_exception(outcome);
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }

  // The aborted receive must leave the channel usable and must not swallow the next request.
  ASSERT_TRUE(sender.try_send(Request::Badge{"/next"}));
  std::vector<std::string> received;
  testing::run_to_end(io, receive_some(receiver, 1, received));
  EXPECT_EQ(received, std::vector<std::string>{"/next"});
}

TEST(RequestChannel, AWaitingReceiveIsDroppedWhenItsContextGoes) {
  auto [sender, receiver] = RequestChannel::make();
  bool frame_destroyed = false;
  {
    asio::io_context io;
    // Sits in the coroutine's frame, so its destructor reports when the frame is destroyed
    // although the coroutine never finishes.
    struct Flag {
      bool& flag;
      ~Flag() { flag = true; }
    };
    asio::co_spawn(
        io,
        [&receiver, &frame_destroyed]() -> asio::awaitable<void> {
          const Flag flag{frame_destroyed};
          (void)co_await receiver.receive();
        },
        asio::detached);
    io.poll();  // the receive is now waiting
    EXPECT_FALSE(frame_destroyed);
  }
  // Destroying the context destroys the pending operation and with it the frame. The receiver is
  // declared outside the block and so outlives both.
  EXPECT_TRUE(frame_destroyed) << "the suspended coroutine outlived its io_context";
  // Later sends are harmless: nothing waits any more.
  EXPECT_TRUE(sender.try_send(Request::Badge{"/x"}));
}

}  // namespace request_test
}  // namespace tarnwick::finder

/*
 * Runs coroutines that throw through `contained` and looks at what comes out the other side. In
 * the first test the exception comes back as a value, a `Result` holding an error that
 * `run_to_end` hands to the assertions. In the second a cancellation signal aborts a waiting call,
 * and the exception itself has to reach the completion handler.
 */
#include "remote/contained.hpp"

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "support/remote_error.hpp"
#include "support/run.hpp"

namespace tarnwick::remote {
namespace contained_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::FailsWith;

// What an operation throws becomes the call's Transport failure, with the exception's
// text; an aborted operation too, when nothing cancelled the call: only the call's own
// cancellation goes on as it is.
TEST(Contained, TurnsWhatTheOperationThrowsIntoATransportFailure) {
  struct Case {
    const char* name;
    std::exception_ptr thrown;
    std::string text;
  };
  const Case cases[] = {
      {"a std::exception", std::make_exception_ptr(std::runtime_error("peer spoke nonsense")), "peer spoke nonsense"},
      {"operation_aborted with nothing cancelled",
       std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted)),
       boost::system::system_error(asio::error::operation_aborted).what()},
      {"no std::exception", std::make_exception_ptr(42), "unknown exception"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    // Kept in a named variable because the coroutine reads `c` through the closure's captures
    // while it runs, which is after the call expression has returned.
    auto operation = [&]() -> asio::awaitable<Result<int>> {
      std::rethrow_exception(c.thrown);
      // Not reached, but it makes the lambda a coroutine: without it the exception would leave
      // `operation()` itself, before `contained` had anything to await.
      co_return 7;
    };
    const auto outcome = testing::run_to_end(io, contained(operation()));
    ASSERT_THAT(outcome, FailsWith<RemoteError::Transport>());
    EXPECT_EQ(outcome.error().as<RemoteError::Transport>().text, c.text);
  }
}

TEST(Contained, LetsTheCancellationOfTheCallItselfGoOn) {
  asio::io_context io;
  asio::cancellation_signal cancel;
  auto operation = []() -> asio::awaitable<Result<int>> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
    co_await timer.async_wait(asio::use_awaitable);  // throws operation_aborted once cancelled
    co_return 7;
  };
  // Two layers: the optional tells whether the handler ran, the pointer inside whether it was
  // given an exception.
  std::optional<std::exception_ptr> ended;
  asio::co_spawn(io, contained(operation()),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, Result<int>) { ended = e; }));
  // Runs the call up to its timer wait, so that the signal meets a pending operation. That wait
  // keeps the context from stopping, hence no `restart` before `run_for`.
  io.poll();
  cancel.emit(asio::cancellation_type::terminal);
  // Bounds the test: a cancellation that got lost would otherwise leave it waiting for the
  // one-hour timer.
  io.run_for(5s);
  ASSERT_TRUE(ended.has_value());
  ASSERT_TRUE(*ended);
  EXPECT_TRUE(detail::is_operation_aborted(*ended));
}

}  // namespace contained_test
}  // namespace tarnwick::remote

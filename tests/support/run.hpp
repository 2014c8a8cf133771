#pragma once
// Running one coroutine to its end on an io_context, from a test.
//
//   boost::asio::io_context io;
//   auto reply = tarnwick::testing::run_to_end(io, transport.query(envelope, token));
//
// The context is run on the calling thread until the coroutine ends (or `limit`
// passes, which throws: a test must not hang), then stopped; other work still
// pending on it stays queued for the test to inspect.

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace tarnwick::testing {

inline constexpr std::chrono::seconds kRunLimit{20};

template <class T>
T run_to_end(boost::asio::io_context& io, boost::asio::awaitable<T> task,
             std::chrono::steady_clock::duration limit = kRunLimit) {
  // Shared with the completion handler, which may outlive this call when the
  // coroutine does not end in time.
  struct Outcome {
    bool done = false;
    std::exception_ptr error;
    std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
  };
  auto outcome = std::make_shared<Outcome>();
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(io, std::move(task), [outcome, &io](std::exception_ptr e) {
      outcome->done = true;
      outcome->error = e;
      io.stop();
    });
  } else {
    boost::asio::co_spawn(io, std::move(task), [outcome, &io](std::exception_ptr e, T v) {
      outcome->done = true;
      outcome->error = e;
      if (!e) outcome->value.emplace(std::move(v));
      io.stop();
    });
  }
  io.restart();
  io.run_for(limit);
  io.restart();
  if (!outcome->done) throw std::runtime_error("the coroutine did not end in time");
  if (outcome->error) std::rethrow_exception(outcome->error);
  if constexpr (!std::is_void_v<T>) return std::move(*outcome->value);
}

}  // namespace tarnwick::testing

#pragma once
// Keeping what an exchange throws inside the call.
//
// A peer can make an exchange throw (an allocation that fails, a check deep in Beast);
// an exception that left a call would end the worker's thread. Every exchange is run
// through `contained`, which turns whatever it throws into that call's Transport
// failure, with the exception's text. (What Beast throws inside its own completion
// handlers never reaches a coroutine; the reply body, where a peer decides the
// sizes, catches that itself: see the transport.)
//
// One exception goes on as it is: the cancellation of the awaiting coroutine itself
// (the race it runs in was lost, or the task around it was aborted), which is how an
// aborted task ends at its next waiting point.
//
//   co_return co_await contained(exchange(socket, request));

#include <exception>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>

#include "remote/error.hpp"

namespace tarnwick::remote {

namespace detail {

// Whether `thrown` is Asio's operation_aborted.
bool is_operation_aborted(const std::exception_ptr& thrown) noexcept;
// The exception's what(), or a fixed text for one that is no std::exception.
std::string exception_text(const std::exception_ptr& thrown);

// What a call makes of `thrown`, caught while its coroutine's cancellation state was
// `cancelled`: the cancellation of the coroutine itself goes on (rethrown); anything
// else is a Transport failure with the exception's text.
RemoteError contained_failure(const std::exception_ptr& thrown, boost::asio::cancellation_type cancelled);

}  // namespace detail

template <class T>
boost::asio::awaitable<Result<T>> contained(boost::asio::awaitable<Result<T>> operation) {
  const auto cancellation = co_await boost::asio::this_coro::cancellation_state;
  std::exception_ptr thrown;
  try {
    co_return co_await std::move(operation);
  } catch (...) {
    thrown = std::current_exception();
  }
  co_return Unexpected<RemoteError>{detail::contained_failure(thrown, cancellation.cancelled())};
}

}  // namespace tarnwick::remote

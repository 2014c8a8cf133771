#pragma once
// The bound every call to the service runs under: an operation raced against its
// deadline and two cancellation tokens.
//
//   auto reply = co_await race(exchange(socket), deadline, transport.cancel, caller,
//                              [&] { socket.close(); });

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include "remote/cancel.hpp"
#include "remote/error.hpp"

// GCC 12 misreads the class-specific allocation of Asio's coroutine frames once
// sanitizers and inlining meet (-Wmismatched-new-delete); new and delete do match.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace tarnwick::remote {

// now + `limit`, the deadline of a race; none at all when that instant is beyond the
// clock's range.
inline std::optional<std::chrono::steady_clock::time_point> deadline_after(std::chrono::steady_clock::duration limit) {
  const auto now = std::chrono::steady_clock::now();
  if (limit > std::chrono::steady_clock::time_point::max() - now) return std::nullopt;
  return now + limit;
}

namespace detail {

// What the branches of one race share. It lives in the race's own frame, which
// outlives every branch.
//
// The winner is the first branch to reach its end with a value, as the branches
// themselves see it. The group's own completion order is not used: a rival that
// ends without suspending (its token was already cancelled) reaches the group only
// after a round trip through the executor, and abandoning the operation in the
// meantime would let the operation's own (aborted) completion overtake it.
struct RaceState {
  std::function<void()> abandon;
  int winner = -1;  // index of the first branch to end with a value
  bool operation_done = false;
  bool abandoned = false;

  void finished(int branch) {
    if (winner < 0) winner = branch;
  }

  // Whatever ends a rival while the operation is still running (that rival winning,
  // or the whole race being cancelled from outside) means the operation has lost:
  // let it go at once.
  void operation_lost() {
    if (operation_done || abandoned) return;
    abandoned = true;
    if (abandon) abandon();
  }
};

// The error of a token that has fired (of either, when both have): the transport's
// gives Closed, the caller's Cancelled.
inline std::optional<RemoteError> fired_token(const CancelToken& transport, const CancelToken& caller) {
  const bool transport_fired = transport.is_cancelled();
  const bool caller_fired = caller.is_cancelled();
  if (transport_fired && (!caller_fired || first_of_two())) return RemoteError{RemoteError::Closed{}};
  if (caller_fired) return RemoteError{RemoteError::Cancelled{}};
  return std::nullopt;
}

// The operation has won, as the branches saw it; but the deadline may have passed,
// or a token fired, within the same turn, before the race resumed. Those are ready
// as much as the operation's outcome is, so one of them is picked at random: a
// finished exchange has no priority over a cancellation. Nothing: the operation's
// outcome stands.
inline std::optional<RemoteError> rival_ready_too(std::optional<std::chrono::steady_clock::time_point> deadline,
                                                  const CancelToken& transport, const CancelToken& caller) {
  RemoteError::Kind ready[3];
  std::size_t count = 0;
  if (deadline && std::chrono::steady_clock::now() >= *deadline) ready[count++] = RemoteError::TimedOut{};
  if (transport.is_cancelled()) ready[count++] = RemoteError::Closed{};
  if (caller.is_cancelled()) ready[count++] = RemoteError::Cancelled{};
  if (count == 0) return std::nullopt;
  const std::size_t pick = one_of(count + 1);
  if (pick == count) return std::nullopt;
  return RemoteError{ready[pick]};
}

template <class T>
boost::asio::awaitable<Result<T>> race_operation(boost::asio::awaitable<Result<T>> operation, RaceState& state) {
  struct Done {
    RaceState& state;
    ~Done() { state.operation_done = true; }
  } done{state};
  auto outcome = co_await std::move(operation);
  // An abandoned operation ends with whatever abandoning it caused; that is never
  // the race's outcome. Nor is that of an operation withdrawn through Asio while
  // the race was cancelled from outside: an exchange honours the cancellation and
  // ends with an aborted read (a value), which must not pass for an answer.
  const boost::asio::cancellation_state own = co_await boost::asio::this_coro::cancellation_state;
  if (!state.abandoned && own.cancelled() == boost::asio::cancellation_type::none) state.finished(0);
  co_return outcome;
}

// The operation's rival: the first of the deadline and the two tokens, in one wait.
// Withdrawn (the operation won, or the race was cancelled from outside), it ends
// quietly rather than by exception, as it does on nearly every call.
template <class T>
boost::asio::awaitable<Result<T>> race_bound(std::optional<std::chrono::steady_clock::time_point> deadline,
                                             const CancelToken& transport, const CancelToken& caller,
                                             RaceState& state) {
  struct Lost {
    RaceState& state;
    ~Lost() { state.operation_lost(); }
  } lost{state};
  switch (co_await first_of(deadline, transport, caller)) {
    case BoundedWait::Deadline: state.finished(1); co_return failure(RemoteError::TimedOut{});
    case BoundedWait::FirstToken: state.finished(1); co_return failure(RemoteError::Closed{});
    case BoundedWait::SecondToken: state.finished(1); co_return failure(RemoteError::Cancelled{});
    case BoundedWait::Withdrawn: break;
  }
  co_return failure(RemoteError::Cancelled{});  // not an outcome: this branch did not win
}

// The race itself; it takes the tokens by value so that it never refers to the
// caller's objects once started.
template <class T>
boost::asio::awaitable<Result<T>> race_bounded(boost::asio::awaitable<Result<T>> operation,
                                               std::optional<std::chrono::steady_clock::time_point> deadline,
                                               CancelToken transport, CancelToken caller,
                                               std::function<void()> abandon) {
  namespace asio = boost::asio;
  // A token that has already fired has won before the operation could start: the
  // operation is not started at all (nothing is connected). When both have fired,
  // either may win. So has a deadline already past.
  if (auto fired = fired_token(transport, caller)) co_return Unexpected<RemoteError>{std::move(*fired)};
  if (deadline && std::chrono::steady_clock::now() >= *deadline) co_return failure(RemoteError::TimedOut{});

  const auto executor = co_await asio::this_coro::executor;
  RaceState state{std::move(abandon)};

  // The group ends once both branches have ended: the first to end has the other
  // cancelled. Only the winner's result counts (see RaceState).
  auto [order, operation_error, operation_result, bound_error, bound_result] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, race_operation<T>(std::move(operation), state), asio::deferred),
          asio::co_spawn(executor, race_bound<T>(deadline, transport, caller, state), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);

  if (state.winner == 0) {
    if (operation_error) std::rethrow_exception(operation_error);
    if (auto rival = rival_ready_too(deadline, transport, caller)) co_return Unexpected<RemoteError>{std::move(*rival)};
    co_return std::move(operation_result);
  }
  if (state.winner == 1) {
    if (bound_error) std::rethrow_exception(bound_error);
    co_return std::move(bound_result);
  }
  // No winner: the race was cancelled from outside (or the operation threw). Pass
  // on the operation's exception, or end as a cancelled wait does; an abandoned
  // operation's value is no outcome.
  if (operation_error) std::rethrow_exception(operation_error);
  if (bound_error) std::rethrow_exception(bound_error);
  throw boost::system::system_error(asio::error::operation_aborted);
}

}  // namespace detail

// Runs `operation`, bounded by `deadline` (none: no deadline), raced against the transport's token
// (-> RemoteError::Closed) and the caller's token (-> RemoteError::Cancelled); the deadline passing
// first gives TimedOut. The first to complete wins; the losers are cancelled. Outcomes that are ready
// together (an operation that ends in the turn a token fires) are picked between at random. `abandon`, when given, is
// called as soon as the operation has lost, before waiting for it to wind down: for operations that do
// not honour per-operation cancellation (close their socket there).
//
// Being cancelled from outside (the task aborted) also abandons the operation, and
// ends the race with the cancellation's exception once every branch has ended.
template <class T>
boost::asio::awaitable<Result<T>> race(boost::asio::awaitable<Result<T>> operation,
                                       std::optional<std::chrono::steady_clock::time_point> deadline,
                                       const CancelToken& transport, const CancelToken& caller,
                                       std::function<void()> abandon = {}) {
  return detail::race_bounded<T>(std::move(operation), deadline, transport, caller, std::move(abandon));
}

// As race(), for an operation that honours Asio's per-operation cancellation and that
// `abandon` ends at once (an exchange on a socket that `abandon` closes): the
// operation is awaited in place, with no branch spawned; the tokens and the deadline
// are hooked to `abandon` (CancelHook, DeadlineHook) and whichever fires first while
// it runs decides the outcome. For the calls to the service, where a race's two
// spawned branches and a timer armed per call cost more than the rest of the call
// around the exchange.
template <class T>
boost::asio::awaitable<Result<T>> race_hooked(boost::asio::awaitable<Result<T>> operation,
                                              std::optional<std::chrono::steady_clock::time_point> deadline,
                                              CancelToken transport, CancelToken caller,
                                              std::function<void()> abandon) {
  namespace asio = boost::asio;
  // As in race(): a token that has fired already wins without the operation; so does
  // a deadline already past.
  if (auto fired = detail::fired_token(transport, caller)) co_return Unexpected<RemoteError>{std::move(*fired)};
  if (deadline && std::chrono::steady_clock::now() >= *deadline) co_return failure(RemoteError::TimedOut{});

  // What the hooks' callbacks share with the race; they run on its executor.
  struct Lost {
    std::function<void()> abandon;
    std::optional<RemoteError> to;  // the rival that fired first while the operation ran
    bool operation_done = false;
    void rival_fired(RemoteError::Kind rival) {
      if (operation_done || to) return;
      to = RemoteError{std::move(rival)};
      if (abandon) abandon();
    }
  };
  const auto lost = std::make_shared<Lost>();
  lost->abandon = std::move(abandon);
  const auto executor = co_await asio::this_coro::executor;
  CancelHook on_transport;
  CancelHook on_caller;
  DeadlineHook on_deadline;
  // A token that fires between the check above and its hooking is not hooked: seen
  // here, it wins as one fired beforehand.
  const bool hooked = on_transport.hook(transport, executor, [lost] { lost->rival_fired(RemoteError::Closed{}); }) &&
                      on_caller.hook(caller, executor, [lost] { lost->rival_fired(RemoteError::Cancelled{}); });
  if (!hooked) co_return Unexpected<RemoteError>{*detail::fired_token(transport, caller)};
  if (deadline) on_deadline.hook(executor, *deadline, [lost] { lost->rival_fired(RemoteError::TimedOut{}); });

  auto outcome = co_await std::move(operation);
  lost->operation_done = true;
  on_transport.unhook();
  on_caller.unhook();
  on_deadline.unhook();

  // Cancelled from outside (the task aborted): the operation honoured it and ended
  // with an aborted exchange, which is no outcome.
  const asio::cancellation_state own = co_await asio::this_coro::cancellation_state;
  if (own.cancelled() != asio::cancellation_type::none) {
    if (lost->abandon) lost->abandon();
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  if (lost->to) co_return Unexpected<RemoteError>{std::move(*lost->to)};
  if (auto rival = detail::rival_ready_too(deadline, transport, caller))
    co_return Unexpected<RemoteError>{std::move(*rival)};
  co_return outcome;
}

}  // namespace tarnwick::remote

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

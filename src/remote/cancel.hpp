#pragma once
// A shared cancellation token.
//
// Copies share one state: cancelling any copy, from any thread, cancels them all
// and wakes every waiter. Waiting is an Asio asynchronous operation that completes
// on the waiter's own executor, and that honours Asio's per-operation cancellation,
// so a wait that loses a race (`co_await (op || token.wait())`) is withdrawn and
// leaves nothing registered.

#include <memory>

#include <boost/asio/awaitable.hpp>

namespace tarnwick::remote {

class CancelToken {
 public:
  // A new, uncancelled token.
  CancelToken();

  // Cancels every copy. Idempotent; callable from any thread.
  void cancel() const;
  bool is_cancelled() const noexcept;

  // Completes once the token is cancelled (at once if it already is), on the
  // awaiting coroutine's executor. When the wait itself is cancelled through Asio,
  // it ends with boost::asio::error::operation_aborted (thrown to the coroutine).
  boost::asio::awaitable<void> wait() const;

  friend bool operator==(const CancelToken& a, const CancelToken& b) noexcept { return a.state_ == b.state_; }

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tarnwick::remote

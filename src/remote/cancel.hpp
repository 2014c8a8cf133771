#pragma once
// A shared cancellation token.
//
// Copies share one state: cancelling any copy, from any thread, cancels them all
// and wakes every waiter. Waiting is an Asio asynchronous operation that completes
// on the waiter's own executor, and that honours Asio's per-operation cancellation,
// so a wait that loses a race (`co_await (op || token.wait())`) is withdrawn and
// leaves nothing registered.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace tarnwick::remote {

// What ended a bounded wait (first_of, below).
enum class BoundedWait { Deadline, FirstToken, SecondToken, Withdrawn };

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
  // As wait(), but a wait cancelled through Asio ends with false rather than an
  // exception: for races run on every call, where a losing wait is the rule.
  boost::asio::awaitable<bool> fired() const;

  friend bool operator==(const CancelToken& a, const CancelToken& b) noexcept { return a.state_ == b.state_; }
  friend boost::asio::awaitable<BoundedWait> first_of(std::optional<std::chrono::steady_clock::time_point> deadline,
                                                      const CancelToken& first, const CancelToken& second);

  struct State;

 private:
  friend class CancelHook;
  std::shared_ptr<State> state_;
};

// A callback hooked to one token for as long as the hook lives, run once on its
// executor when the token is cancelled: for a reader that waits on the same token
// again and again, where registering (and arming a timer) on every wait would cost
// more than the wait. A callback not yet run when the hook is unhooked (destroyed,
// or hooked elsewhere) is never run.
class CancelHook {
 public:
  CancelHook() = default;
  CancelHook(CancelHook&&) noexcept = default;
  CancelHook& operator=(CancelHook&& other) noexcept;
  CancelHook(const CancelHook&) = delete;
  CancelHook& operator=(const CancelHook&) = delete;
  ~CancelHook();

  // Hooks `callback` to `token`, in place of whatever was hooked before. False, and
  // nothing hooked, when the token has fired already: checked under the token's
  // lock, so a cancel() can never fall between the check and the hooking.
  bool hook(const CancelToken& token, const boost::asio::any_io_executor& executor, std::function<void()> callback);
  void unhook() noexcept;
  bool hooked_to(const CancelToken& token) const noexcept { return state_ != nullptr && state_ == token.state_; }

  struct Entry;

 private:
  std::shared_ptr<CancelToken::State> state_;
  std::shared_ptr<Entry> entry_;
  std::size_t slot_ = 0;  // where the token keeps it
};

// A callback run once on its executor when `deadline` passes, for as long as the hook
// lives. The hooks of one execution context share one timer, armed at the earliest
// deadline pending and left to run out rather than withdrawn when a hook goes: arming
// a timer costs a system call and, on a virtual machine, often more than the rest of
// a call to the service, while calls that end well within their limit, one after
// another, then arm it about once per limit. On an io_context the timer, once no hook
// is left on it, does not keep run() from returning. A callback not yet run when the
// hook is unhooked (destroyed, or hooked again) is never run. As an I/O object, a
// hook goes before its execution context does.
class DeadlineHook {
 public:
  DeadlineHook() = default;
  DeadlineHook(DeadlineHook&&) noexcept = default;
  DeadlineHook& operator=(DeadlineHook&& other) noexcept;  // unhooks this one first
  DeadlineHook(const DeadlineHook&) = delete;
  DeadlineHook& operator=(const DeadlineHook&) = delete;
  ~DeadlineHook() { unhook(); }

  void hook(const boost::asio::any_io_executor& executor, std::chrono::steady_clock::time_point deadline,
            std::function<void()> callback);
  void unhook() noexcept;

  struct Entry;

 private:
  std::shared_ptr<Entry> entry_;  // the context's timer holds only a weak reference
};

// Waits for the first of `deadline` (none: never) and two tokens, with a single
// timer: the bound of every call to the service. Tokens that have fired already end
// it at once, without suspending; when both have, either may be reported. A wait
// cancelled through Asio ends with Withdrawn rather than an exception.
boost::asio::awaitable<BoundedWait> first_of(std::optional<std::chrono::steady_clock::time_point> deadline,
                                             const CancelToken& first, const CancelToken& second);

// A fair coin, for picking between two events that are ready together.
bool first_of_two();
// A fair pick among `count` (at least one) events that are ready together: an index
// below `count`, each as likely.
std::size_t one_of(std::size_t count);

}  // namespace tarnwick::remote

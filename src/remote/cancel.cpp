#include "remote/cancel.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace tarnwick::remote {
namespace asio = boost::asio;

namespace {

// One suspended wait. The waiting coroutine owns it; it parks on a timer that never
// expires, so the pending handler belongs to the waiter's own execution context and
// is destroyed with it, and Asio's per-operation cancellation of the timer wait is
// what withdraws a losing wait.
struct Waiter {
  explicit Waiter(const asio::any_io_executor& executor) : executor(executor), timer(executor) {
    timer.expires_at(asio::steady_timer::time_point::max());
  }
  asio::any_io_executor executor;
  asio::steady_timer timer;  // touched only on `executor`
};

}  // namespace

struct CancelToken::State {
  std::atomic<bool> cancelled{false};
  std::mutex mutex;
  // Registered waits. A waiter removes itself (under the mutex) before it is
  // destroyed, so an entry found here under the mutex is alive.
  std::vector<std::weak_ptr<Waiter>> waiters;
};

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}

void CancelToken::cancel() const {
  std::lock_guard lock(state_->mutex);
  if (state_->cancelled.exchange(true, std::memory_order_acq_rel)) return;
  // Posting under the mutex: a waiter cannot deregister (and so its execution
  // context cannot finish tearing it down) while its wake-up is being queued. The
  // posted wake-up holds only a weak reference, so the timer is always destroyed on
  // its own thread, by the waiting coroutine.
  for (const auto& weak : state_->waiters) {
    if (auto waiter = weak.lock()) {
      asio::post(waiter->executor, [weak] {
        if (auto alive = weak.lock()) alive->timer.cancel();
      });
    }
  }
  state_->waiters.clear();
}

bool CancelToken::is_cancelled() const noexcept { return state_->cancelled.load(std::memory_order_acquire); }

namespace {

// A coroutine of its own, taking the state by value: the token that wait() was
// called on may be gone by the time the wait is first resumed.
asio::awaitable<void> wait_on(std::shared_ptr<CancelToken::State> state) {
  if (state->cancelled.load(std::memory_order_acquire)) co_return;

  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  {
    std::lock_guard lock(state->mutex);
    // Checked again under the mutex: a cancel() between the first check and the
    // registration would otherwise never wake this wait.
    if (state->cancelled.load(std::memory_order_relaxed)) co_return;
    state->waiters.push_back(waiter);
  }
  struct Deregister {
    CancelToken::State& state;
    const Waiter* waiter;
    ~Deregister() {
      std::lock_guard lock(state.mutex);
      std::erase_if(state.waiters, [this](const std::weak_ptr<Waiter>& w) {
        auto p = w.lock();
        return !p || p.get() == waiter;
      });
    }
  } deregister{*state, waiter.get()};

  co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  // The timer never expires: it ended because the token fired, or because this
  // wait itself was cancelled. When both happened, the token's firing counts.
  if (state->cancelled.load(std::memory_order_acquire)) co_return;
  throw boost::system::system_error(asio::error::operation_aborted);
}

}  // namespace

asio::awaitable<void> CancelToken::wait() const { return wait_on(state_); }

}  // namespace tarnwick::remote

#include "remote/cancel.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <queue>
#include <random>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace tarnwick::remote {
namespace asio = boost::asio;

namespace {

// Whatever a token wakes: a suspended wait or a hook. A token posts the wake-up to
// the entry's own executor, holding only a weak reference.
struct Wakeable {
  explicit Wakeable(const asio::any_io_executor& executor) : executor(executor) {}
  Wakeable(const Wakeable&) = delete;
  Wakeable& operator=(const Wakeable&) = delete;
  virtual ~Wakeable() = default;
  virtual void wake() = 0;  // run on `executor`
  asio::any_io_executor executor;
};

// One suspended wait. The waiting coroutine owns it and parks on its timer (set to
// the wait's deadline, or to never), so the pending handler belongs to the waiter's
// own execution context and is destroyed with it. A token wakes it by cancelling
// the timer; Asio's per-operation cancellation of the timer wait is what withdraws
// a losing wait.
struct Waiter final : Wakeable {
  Waiter(const asio::any_io_executor& executor, asio::steady_timer::time_point expiry)
      : Wakeable(executor), timer(executor, expiry) {}
  void wake() override { timer.cancel(); }
  asio::steady_timer timer;  // touched only on `executor`
};

}  // namespace

struct CancelToken::State {
  std::atomic<bool> cancelled{false};
  std::mutex mutex;
  // Registered waits and hooks, one slot each. Each removes itself (under the mutex)
  // before it is destroyed, so an entry found here under the mutex is alive. A slot
  // is known to its entry, and freed slots are chained for reuse, so registering and
  // leaving cost the same however many share the token: one stream's token carries a
  // hook per stream, thousands of them, and a scan per leave was quadratic overall.
  std::vector<std::weak_ptr<Wakeable>> slots;
  std::vector<std::size_t> free_slots;

  // Under the mutex, and the token not cancelled: the slot `entry` now holds.
  std::size_t occupy(std::weak_ptr<Wakeable> entry) {
    if (free_slots.empty()) {
      slots.push_back(std::move(entry));
      return slots.size() - 1;
    }
    const std::size_t slot = free_slots.back();
    free_slots.pop_back();
    slots[slot] = std::move(entry);
    return slot;
  }

  // Under the mutex.
  void release(std::size_t slot) {
    // cancel() has emptied the slots and no entry registers after it.
    if (cancelled.load(std::memory_order_relaxed)) return;
    slots[slot].reset();
    free_slots.push_back(slot);
    if (free_slots.size() == slots.size()) clear();  // the last one left: start afresh
  }

  void clear() {
    // What a crowd of thousands left behind is given back; a few slots are kept.
    constexpr std::size_t kKeptSlots = 64;
    if (slots.capacity() > kKeptSlots) {
      slots = {};
      free_slots = {};
    } else {
      slots.clear();
      free_slots.clear();
    }
  }
};

struct CancelHook::Entry final : Wakeable {
  Entry(const asio::any_io_executor& executor, std::function<void()> callback)
      : Wakeable(executor), callback(std::move(callback)) {}
  void wake() override { callback(); }
  std::function<void()> callback;
};

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}

void CancelToken::cancel() const {
  std::lock_guard lock(state_->mutex);
  if (state_->cancelled.exchange(true, std::memory_order_acq_rel)) return;
  // Posting under the mutex: a waiter cannot deregister (and so its execution
  // context cannot finish tearing it down) while its wake-up is being queued. The
  // posted wake-up holds only a weak reference, so the timer is always destroyed on
  // its own thread, by the waiting coroutine.
  for (const auto& weak : state_->slots) {
    if (auto waiter = weak.lock()) {
      asio::post(waiter->executor, [weak] {
        if (auto alive = weak.lock()) alive->wake();
      });
    }
  }
  state_->clear();
}

bool CancelToken::is_cancelled() const noexcept { return state_->cancelled.load(std::memory_order_acquire); }

namespace {

// Takes the entry in `slot` off the token.
void deregister(CancelToken::State& state, std::size_t slot) {
  std::lock_guard lock(state.mutex);
  state.release(slot);
}

using StatePtr = std::shared_ptr<CancelToken::State>;

// Keeps a waiter registered on one token for as long as it lives.
class Registration {
 public:
  Registration() = default;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() {
    if (state_) deregister(*state_, slot_);
  }

  // Registers `waiter` unless the token has fired already; whether it registered.
  // Checked under the mutex: a cancel() between an earlier check and the
  // registration would otherwise never wake the wait.
  bool add(const StatePtr& state, const std::shared_ptr<Wakeable>& waiter) {
    std::lock_guard lock(state->mutex);
    if (state->cancelled.load(std::memory_order_relaxed)) return false;
    slot_ = state->occupy(waiter);
    state_ = state;
    return true;
  }

 private:
  StatePtr state_;
  std::size_t slot_ = 0;
};

// Which of the tokens has fired, when any has; with both, either.
std::optional<BoundedWait> fired_token(const StatePtr& first, const StatePtr& second) {
  const bool a = first->cancelled.load(std::memory_order_acquire);
  const bool b = second->cancelled.load(std::memory_order_acquire);
  if (a && b) return first_of_two() ? BoundedWait::FirstToken : BoundedWait::SecondToken;
  if (a) return BoundedWait::FirstToken;
  if (b) return BoundedWait::SecondToken;
  return std::nullopt;
}

// A coroutine of its own, taking the states by value: the tokens it was called on
// may be gone by the time the wait is first resumed.
asio::awaitable<BoundedWait> bounded_wait(std::optional<std::chrono::steady_clock::time_point> deadline, StatePtr first,
                                          StatePtr second) {
  if (auto fired = fired_token(first, second)) co_return *fired;

  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor,
                                         deadline.value_or(asio::steady_timer::time_point::max()));
  Registration on_first;
  Registration on_second;
  if (!on_first.add(first, waiter)) co_return BoundedWait::FirstToken;
  if (second != first && !on_second.add(second, waiter)) co_return BoundedWait::SecondToken;

  auto [error] = co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (!error) co_return BoundedWait::Deadline;
  // Woken by a token, or this wait itself was cancelled. When both happened, the
  // token's firing counts.
  if (auto fired = fired_token(first, second)) co_return *fired;
  co_return BoundedWait::Withdrawn;
}

asio::awaitable<void> wait_on(StatePtr state) {
  const BoundedWait fired = co_await bounded_wait(std::nullopt, state, state);
  if (fired == BoundedWait::Withdrawn) throw boost::system::system_error(asio::error::operation_aborted);
  co_return;
}

asio::awaitable<bool> fired_on(StatePtr state) {
  const BoundedWait fired = co_await bounded_wait(std::nullopt, state, state);
  co_return fired != BoundedWait::Withdrawn;
}

}  // namespace

bool first_of_two() { return one_of(2) == 0; }

std::size_t one_of(std::size_t count) {
  thread_local std::minstd_rand bits{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(0, count - 1)(bits);
}

CancelHook& CancelHook::operator=(CancelHook&& other) noexcept {
  if (this != &other) {
    unhook();
    state_ = std::move(other.state_);
    entry_ = std::move(other.entry_);
    slot_ = other.slot_;
  }
  return *this;
}

CancelHook::~CancelHook() { unhook(); }

void CancelHook::unhook() noexcept {
  if (!state_) return;
  deregister(*state_, slot_);
  state_.reset();
  entry_.reset();  // a wake-up already posted finds nothing
}

bool CancelHook::hook(const CancelToken& token, const asio::any_io_executor& executor, std::function<void()> callback) {
  unhook();
  auto entry = std::make_shared<Entry>(executor, std::move(callback));
  std::lock_guard lock(token.state_->mutex);
  if (token.state_->cancelled.load(std::memory_order_relaxed)) return false;
  slot_ = token.state_->occupy(entry);
  state_ = token.state_;
  entry_ = std::move(entry);
  return true;
}

namespace {
class Deadlines;
}  // namespace

struct DeadlineHook::Entry {
  asio::any_io_executor executor;
  std::function<void()> callback;
  Deadlines* deadlines;  // its context's, looked up once
};

namespace {

using Clock = std::chrono::steady_clock;

// The one timer of an execution context's deadline hooks, and the hooks pending on it
// in the order of their deadlines. A hook that goes leaves its place in the queue;
// places whose hook is gone are dropped as they come up, and all at once when they
// outnumber the rest.
//
// A wait of the timer counts as the context's work only while a hook is on it. On an
// io_context, a wait armed for hooks that are all gone is handed back as work
// finished (and taken again when it completes), so that run() returns once the rest
// of the work is done, as it would without the timer; run() again, the wait goes on.
// Handed back from a thread that is not running the context, the work is handed back
// by a handler posted to it: the last work finishing stops an io_context, which one
// that nothing runs would then stay until restart(), unlike one without the timer.
class Deadlines final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit Deadlines(asio::execution_context& context) : service(context) {}

  void add(const asio::any_io_executor& executor, Clock::time_point deadline,
           const std::shared_ptr<DeadlineHook::Entry>& entry) {
    std::lock_guard lock(mutex_);
    if (shut_down_) return;  // the context is going: nothing runs any more
    if (!timer_) io_ = io_context_of(executor);
    if (pending_.size() >= compact_at_) compact();
    pending_.push(Place{deadline, entry});
    ++hooked_;
    if (deadline < armed_) {
      arm(executor, deadline);
    } else {
      track(true);
    }
  }

  void remove() {
    std::lock_guard lock(mutex_);
    if (hooked_ > 0 && --hooked_ == 0) track(false);
  }

 private:
  struct Place {
    Clock::time_point deadline;
    std::weak_ptr<DeadlineHook::Entry> entry;
    bool operator>(const Place& other) const { return deadline > other.deadline; }
  };
  using Queue = std::priority_queue<Place, std::vector<Place>, std::greater<>>;
  static constexpr std::size_t kMinCompactAt = 256;

  // The io_context behind `executor`, when it is one's plain executor (tracking its
  // work or not); null otherwise.
  static asio::io_context* io_context_of(const asio::any_io_executor& executor) {
    using Plain = asio::io_context::executor_type;
    using Tracked = decltype(asio::require(std::declval<Plain>(), asio::execution::outstanding_work.tracked));
    if (const auto* plain = executor.target<Plain>()) return &plain->context();
    if (const auto* tracked = executor.target<Tracked>()) return &tracked->context();
    return nullptr;
  }

  void shutdown() override {
    std::lock_guard lock(mutex_);
    shut_down_ = true;
    timer_.reset();
    pending_ = {};
    armed_ = Clock::time_point::max();  // no wait to count any more
  }

  // Under the mutex. Whether the armed wait counts as the context's work: only while
  // a hook is on it.
  void track(bool counted) {
    if (io_ == nullptr || armed_ == Clock::time_point::max() || counted == counted_) return;
    counted_ = counted;
    const auto executor = io_->get_executor();
    if (counted) {
      executor.on_work_started();
    } else if (executor.running_in_this_thread()) {
      executor.on_work_finished();
    } else {
      asio::post(executor, [executor] { executor.on_work_finished(); });
    }
  }

  // Under the mutex.
  void arm(const asio::any_io_executor& executor, Clock::time_point deadline) {
    if (!timer_) timer_.emplace(executor);
    // A wait still pending is withdrawn below, and its completion gives back the work
    // it counted: counted again first if it had been handed back.
    if (armed_ != Clock::time_point::max() && !counted_ && io_ != nullptr) io_->get_executor().on_work_started();
    armed_ = deadline;
    timer_->expires_at(deadline);
    counted_ = true;  // as every new wait
    ++waits_;
    timer_->async_wait([this, wait = waits_](boost::system::error_code) { expired(wait); });
    track(hooked_ > 0);
  }

  void expired(std::uint64_t wait) {
    std::vector<std::shared_ptr<DeadlineHook::Entry>> due;
    {
      std::lock_guard lock(mutex_);
      if (shut_down_) return;
      if (wait != waits_) return;  // withdrawn by a later arming
      // Completing the wait gives back the work it counted: counted again first if it
      // had been handed back.
      if (!counted_ && io_ != nullptr) io_->get_executor().on_work_started();
      counted_ = true;
      armed_ = Clock::time_point::max();
      const auto now = Clock::now();
      while (!pending_.empty()) {
        auto entry = pending_.top().entry.lock();
        if (entry && pending_.top().deadline > now) {
          arm(entry->executor, pending_.top().deadline);
          break;
        }
        if (entry) due.push_back(std::move(entry));
        pending_.pop();
      }
    }
    for (auto& entry : due) {
      asio::post(entry->executor, [weak = std::weak_ptr(entry)] {
        if (auto alive = weak.lock()) alive->callback();
      });
    }
  }

  // Under the mutex: keeps the places whose hook is still there.
  void compact() {
    std::vector<Place> kept;
    for (; !pending_.empty(); pending_.pop()) {
      if (!pending_.top().entry.expired()) kept.push_back(pending_.top());
    }
    pending_ = Queue(std::greater<>(), std::move(kept));
    compact_at_ = std::max<std::size_t>(kMinCompactAt, 2 * pending_.size());
  }

  asio::io_context* io_ = nullptr;  // null for another kind of context: its timer always counts
  std::mutex mutex_;
  Queue pending_;
  std::size_t compact_at_ = kMinCompactAt;
  std::size_t hooked_ = 0;  // hooks still on the queue
  std::optional<asio::steady_timer> timer_;
  Clock::time_point armed_ = Clock::time_point::max();  // none
  std::uint64_t waits_ = 0;
  bool counted_ = true;  // the armed wait counts as work
  bool shut_down_ = false;
};

}  // namespace

void DeadlineHook::hook(const asio::any_io_executor& executor, Clock::time_point deadline,
                        std::function<void()> callback) {
  unhook();
  auto& deadlines = asio::use_service<Deadlines>(asio::query(executor, asio::execution::context));
  entry_ = std::make_shared<Entry>(Entry{executor, std::move(callback), &deadlines});
  deadlines.add(executor, deadline, entry_);
}

DeadlineHook& DeadlineHook::operator=(DeadlineHook&& other) noexcept {
  if (this != &other) {
    unhook();
    entry_ = std::move(other.entry_);
  }
  return *this;
}

void DeadlineHook::unhook() noexcept {
  if (!entry_) return;
  Deadlines* const deadlines = entry_->deadlines;
  entry_.reset();
  deadlines->remove();
}

asio::awaitable<void> CancelToken::wait() const { return wait_on(state_); }

asio::awaitable<bool> CancelToken::fired() const { return fired_on(state_); }

asio::awaitable<BoundedWait> first_of(std::optional<std::chrono::steady_clock::time_point> deadline,
                                      const CancelToken& first, const CancelToken& second) {
  return bounded_wait(deadline, first.state_, second.state_);
}

}  // namespace tarnwick::remote

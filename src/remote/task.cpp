#include "remote/task.hpp"

#include <atomic>
#include <exception>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>

namespace tarnwick::remote {
namespace asio = boost::asio;

struct TaskHandle::State {
  asio::cancellation_signal signal;
  // Set when the task's coroutine frame goes away: it ran to its end, or its
  // execution context destroyed it while it was suspended. After that the signal's
  // handler (installed by co_spawn) would dispatch to a context that may be gone,
  // so it is never emitted again.
  std::atomic<bool> finished{false};
};

namespace {

struct MarkFinished {
  std::shared_ptr<TaskHandle::State> state;
  ~MarkFinished() { state->finished.store(true, std::memory_order_release); }
};

asio::awaitable<void> run_task(std::shared_ptr<TaskHandle::State> state, asio::awaitable<void> task) {
  const MarkFinished mark{std::move(state)};
  co_await std::move(task);
}

}  // namespace

TaskHandle spawn_task(const asio::any_io_executor& executor, asio::awaitable<void> task) {
  auto state = std::make_shared<TaskHandle::State>();
  // The completion handler keeps the state (and so the bound signal) alive for as
  // long as the coroutine may look at its slot, however long the handle lives.
  asio::co_spawn(executor, run_task(state, std::move(task)),
                 asio::bind_cancellation_slot(state->signal.slot(), [state](const std::exception_ptr&) {}));
  return TaskHandle(std::move(state));
}

TaskHandle& TaskHandle::operator=(TaskHandle&& other) noexcept {
  if (this != &other) {
    abort();
    state_ = std::move(other.state_);
  }
  return *this;
}

TaskHandle::~TaskHandle() { abort(); }

void TaskHandle::abort() {
  if (state_ && !state_->finished.load(std::memory_order_acquire)) {
    state_->signal.emit(asio::cancellation_type::terminal);
  }
}

bool TaskHandle::is_finished() const noexcept { return !state_ || state_->finished.load(std::memory_order_acquire); }

}  // namespace tarnwick::remote

#pragma once
// Spawned coroutines that are aborted when their handle goes.
//
// A TaskHandle owns the cancellation signal bound to one spawned coroutine.
// abort() (or destroying the handle) emits terminal cancellation: the task ends at
// its next waiting point. Handles are used on the executor's own thread.

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace tarnwick::remote {

class TaskHandle {
 public:
  TaskHandle() = default;
  TaskHandle(TaskHandle&&) noexcept = default;
  TaskHandle& operator=(TaskHandle&& other) noexcept;
  TaskHandle(const TaskHandle&) = delete;
  TaskHandle& operator=(const TaskHandle&) = delete;
  ~TaskHandle();

  // Asks the task to end at its next waiting point. Does nothing for a finished task.
  void abort();
  // Whether the task has run to its end (returned, thrown or been aborted).
  bool is_finished() const noexcept;

  struct State;

 private:
  friend TaskHandle spawn_task(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task);
  explicit TaskHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Starts `task` on `executor`. Exceptions that leave the task are swallowed: a task
// reports through values it sends, never by throwing.
TaskHandle spawn_task(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task);

}  // namespace tarnwick::remote

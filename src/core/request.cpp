#include "core/request.hpp"

#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace tarnwick::finder {
namespace asio = boost::asio;
using boost::system::error_code;

namespace detail {

class WaitService;

// The receiver's wait for "the queue is not empty": at most one at a time, since
// there is one receiver.
struct Waiter {
  std::uint64_t id = 0;
  asio::any_completion_handler<void(error_code)> handler;
  asio::any_io_executor executor;  // where the handler runs
  asio::cancellation_slot slot;    // the handler's; touched only on that executor
};

// Senders run on Finder's threads, the receiver on the worker's: everything here
// is guarded by `mutex`, and handlers are only ever destroyed or posted with it
// released (destroying one may destroy the coroutine that owns the receiver).
struct ChannelState {
  std::mutex mutex;
  std::deque<Request> queue;
  bool closed = false;
  std::optional<Waiter> waiter;
  std::uint64_t last_wait_id = 0;
  WaitService* service = nullptr;  // the context the receiver waits on, once known
};

// Drops the receiver's pending wait when its execution context shuts down, as the
// context does with its own operations; otherwise the waiting coroutine would be
// destroyed later, from a sender's thread, after its context is gone.
class WaitService : public asio::execution_context::service {
 public:
  using key_type = WaitService;
  static inline asio::execution_context::id id;

  explicit WaitService(asio::execution_context& context) : asio::execution_context::service(context) {}

  void add(const std::shared_ptr<ChannelState>& state) {
    std::lock_guard lock(mutex_);
    std::erase_if(states_, [](const std::weak_ptr<ChannelState>& s) { return s.expired(); });
    states_.push_back(state);
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<ChannelState>> states;
    {
      std::lock_guard lock(mutex_);
      states.swap(states_);
    }
    for (const auto& weak : states) {
      const auto state = weak.lock();
      if (!state) continue;
      std::optional<Waiter> dropped;
      {
        std::lock_guard lock(state->mutex);
        if (state->service != this) continue;
        dropped.swap(state->waiter);
        state->service = nullptr;
      }
    }
  }

  std::mutex mutex_;
  std::vector<std::weak_ptr<ChannelState>> states_;
};

}  // namespace detail

namespace {

using detail::ChannelState;
using detail::Waiter;

// Completes a wait on its own executor, never inline: the sender may be any thread.
void complete(Waiter waiter, error_code ec) {
  auto executor = waiter.executor;
  asio::post(executor, [handler = std::move(waiter.handler), slot = waiter.slot, ec]() mutable {
    slot.clear();
    std::move(handler)(ec);
  });
}

// Withdraws the receiver's wait when its operation is cancelled through Asio.
struct CancelWait {
  std::shared_ptr<ChannelState> state;
  std::uint64_t id;

  void operator()(asio::cancellation_type_t) const {
    std::optional<Waiter> withdrawn;
    {
      std::lock_guard lock(state->mutex);
      if (state->waiter && state->waiter->id == id) withdrawn.swap(state->waiter);
    }
    if (withdrawn) complete(std::move(*withdrawn), asio::error::operation_aborted);
  }
};

// Waits until the queue holds a request. Completes with operation_aborted when the
// wait is cancelled before that.
template <class Token>
auto async_wait_nonempty(std::shared_ptr<ChannelState> state, Token&& token) {
  return asio::async_initiate<Token, void(error_code)>(
      [](auto handler, const std::shared_ptr<ChannelState>& state) {
        asio::cancellation_slot slot = asio::get_associated_cancellation_slot(handler);
        asio::any_io_executor executor = asio::get_associated_executor(handler);
        Waiter waiter{0, std::move(handler), executor, slot};
        std::unique_lock lock(state->mutex);
        if (!state->queue.empty()) {
          lock.unlock();
          waiter.slot = {};  // nothing was installed in it
          complete(std::move(waiter), {});
          return;
        }
        waiter.id = ++state->last_wait_id;
        const std::uint64_t id = waiter.id;
        state->waiter.emplace(std::move(waiter));
        auto& context = asio::query(executor, asio::execution::context);
        const bool new_context = state->service == nullptr || &state->service->context() != &context;
        if (new_context) state->service = &asio::use_service<detail::WaitService>(context);
        detail::WaitService* service = state->service;
        lock.unlock();
        if (new_context) service->add(state);
        if (slot.is_connected()) slot.assign(CancelWait{state, id});
      },
      token, std::move(state));
}

bool has_requests(ChannelState& state) {
  std::lock_guard lock(state.mutex);
  return !state.queue.empty();
}

std::optional<Request> pop(ChannelState& state) {
  std::lock_guard lock(state.mutex);
  if (state.queue.empty()) return std::nullopt;
  std::optional<Request> request(std::move(state.queue.front()));
  state.queue.pop_front();
  return request;
}

}  // namespace

bool RequestSender::try_send(Request request) const {
  if (!state_) return false;
  std::optional<Waiter> woken;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return false;
    state_->queue.push_back(std::move(request));
    woken.swap(state_->waiter);
  }
  if (woken) complete(std::move(*woken), {});
  return true;
}

RequestReceiver& RequestReceiver::operator=(RequestReceiver&& other) noexcept {
  if (this != &other) {
    RequestReceiver closing(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

RequestReceiver::~RequestReceiver() {
  if (!state_) return;
  std::deque<Request> dropped;
  std::optional<Waiter> waiter;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    dropped.swap(state_->queue);
    waiter.swap(state_->waiter);
  }
  // Requests die here: a Folder asker sees its reply channel broken at once.
}

asio::awaitable<Request> RequestReceiver::receive() {
  const std::shared_ptr<ChannelState> state = state_;
  for (;;) {
    // Always suspend first, even with requests queued: a coroutine that completes
    // without having suspended hands its result over through a further post, and a
    // race it then loses (`receive() || timer`) would drop the request it took.
    if (has_requests(*state)) {
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    } else {
      co_await async_wait_nonempty(state, asio::use_awaitable);
    }
    // Cancelled while the wake-up was already on its way: leave the request queued
    // for the next receive rather than hand it to a caller that has moved on.
    const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none) {
      throw boost::system::system_error(asio::error::operation_aborted);
    }
    if (auto request = pop(*state)) co_return std::move(*request);
  }
}

std::optional<Request> RequestReceiver::try_receive() {
  if (!state_) return std::nullopt;
  return pop(*state_);
}

std::pair<RequestSender, RequestReceiver> RequestChannel::make() {
  auto state = std::make_shared<ChannelState>();
  return {RequestSender(state), RequestReceiver(state)};
}

}  // namespace tarnwick::finder

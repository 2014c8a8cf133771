#pragma once
// What Finder's callbacks, the menu and the worker's own tasks send to the worker,
// and the unbounded channel that carries it.
//
// Senders live on any thread and never block: try_send only fails once the worker
// is gone (its receiver destroyed), and then the request is dropped. The worker is
// the only receiver.

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "protocol/execution.hpp"

namespace tarnwick::finder {

struct Request {
  // Finder wants the badge of the item at this absolute path.
  struct Badge {
    std::string path;
  };
  // Finder stopped showing the contents of this directory.
  struct EndObserving {
    std::string path;
  };
  // Is this folder a vault? Answered exactly once on `reply`, unless nobody waits.
  struct Folder {
    std::string path;
    std::promise<bool> reply;
  };
  // Something changed in the vault with this root path. `opened`: the vault instance
  // whose stream has just opened, when that is the news; empty for a frame.
  struct VaultChanged {
    std::string root;
    std::string opened{};
  };
  // A query made on the session with this identifier yielded nothing.
  struct SessionFailed {
    std::string session_id;
    std::string failure;  // which step failed and how, for the log
  };
  // The vault roots the service reported; empty, and not `known`, after a failed query.
  struct Roots {
    std::vector<protocol::FileManagerRoot> roots;
    bool known = true;
  };

  // The hand-off file may have been written (the application started, or moved to
  // another port): read it again and ask for roots soon.
  struct HandoffChanged {};
  // A root's form through symbolic links was found after its roots were installed:
  // install them again.
  struct RootsResolved {};
  // A folder the file manager showed outside every vault resolved through symbolic
  // links to `form` (empty: it is its own real path, or is missing).
  struct FolderResolved {
    std::string folder;
    std::string form;
  };
  // A badges query yielded nothing: these paths, as asked, are owed their badges.
  struct BadgesFailed {
    std::vector<std::string> paths;
  };

  using Variant = std::variant<Badge, EndObserving, Folder, VaultChanged, SessionFailed, Roots, HandoffChanged,
                               RootsResolved, BadgesFailed, FolderResolved>;
  Variant value;

  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  Request(V v) : value(std::move(v)) {}  // NOLINT(google-explicit-constructor)
};

namespace detail {
struct ChannelState;
}

class RequestSender {
 public:
  // Queues `request` for the worker; false (and the request dropped) when the
  // receiver is gone. Never blocks.
  bool try_send(Request request) const;

 private:
  friend struct RequestChannel;
  explicit RequestSender(std::shared_ptr<detail::ChannelState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ChannelState> state_;
};

class RequestReceiver {
 public:
  RequestReceiver(RequestReceiver&&) noexcept = default;
  RequestReceiver& operator=(RequestReceiver&& other) noexcept;  // closes the channel it held
  RequestReceiver(const RequestReceiver&) = delete;
  RequestReceiver& operator=(const RequestReceiver&) = delete;
  ~RequestReceiver();  // closes the channel: later sends fail

  // The next request, in the order each sender sent them. Waits on the awaiting
  // coroutine's executor; honours Asio per-operation cancellation: a cancelled
  // receive takes no request and ends with boost::system::system_error
  // (operation_aborted) thrown to the coroutine, as use_awaitable operations do.
  // One receive at a time.
  boost::asio::awaitable<Request> receive();
  // The next request if one is queued, without waiting; nullopt otherwise.
  std::optional<Request> try_receive();

 private:
  friend struct RequestChannel;
  explicit RequestReceiver(std::shared_ptr<detail::ChannelState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ChannelState> state_;
};

struct RequestChannel {
  static std::pair<RequestSender, RequestReceiver> make();
};

}  // namespace tarnwick::finder

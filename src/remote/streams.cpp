#include "remote/streams.hpp"

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/object.hpp>
#include <boost/system/system_error.hpp>

#include "protocol/json_reader.hpp"
#include "protocol/routes.hpp"
#include "remote/peer.hpp"
#include "remote/race.hpp"

namespace tarnwick::remote {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// The TCP connection under an event socket. It is shared with the timer that
// bounds a control reply, so a timer that fires after the socket is gone touches
// nothing.
struct Link : std::enable_shared_from_this<Link> {
  explicit Link(const asio::any_io_executor& executor) : socket(executor), reply_timer(executor) {}

  tcp::socket socket;
  asio::steady_timer reply_timer;
  Duration reply_limit = kEventSendLimit;
  bool reply_pending = false;
  bool reply_timed_out = false;
  unsigned reply_round = 0;  // tells a stale timer expiry from the current one

  void close() noexcept {
    error_code ignored;
    socket.close(ignored);
    reply_timer.cancel();
  }

  // Beast is about to write a reply of its own (a pong to a ping, a Close to a
  // Close): it must be written within the send time limit, or the connection is
  // given up.
  void watch_reply() {
    reply_pending = true;
    const unsigned round = ++reply_round;
    reply_timer.expires_after(reply_limit);
    reply_timer.async_wait([weak = weak_from_this(), round](error_code ec) {
      auto self = weak.lock();
      if (ec || !self || !self->reply_pending || self->reply_round != round) return;
      self->reply_timed_out = true;
      self->close();
    });
  }

  // Beast's read goes on only once the reply is written whole, so whatever it does
  // next (read the socket, report another control frame, complete) says so.
  void reply_written() {
    if (!reply_pending) return;
    reply_pending = false;
    reply_timer.cancel();
  }
};

// The stream under the WebSocket: the TCP socket, with reads reported to the link
// so that the pong Beast writes by itself can be timed.
class WatchedSocket {
 public:
  using executor_type = tcp::socket::executor_type;

  explicit WatchedSocket(std::shared_ptr<Link> link) : link_(std::move(link)) {}

  executor_type get_executor() noexcept { return link_->socket.get_executor(); }
  tcp::socket& next_layer() noexcept { return link_->socket; }
  const tcp::socket& next_layer() const noexcept { return link_->socket; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    link_->reply_written();
    return link_->socket.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return link_->socket.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  std::shared_ptr<Link> link_;
};

// Once the Closes have crossed, the connection is closed from this side at once.
// Beast's own teardown for a client waits for the service to end the connection
// first, and a service that never does would hold the reader forever.
void teardown(beast::role_type, WatchedSocket& stream, error_code& ec) {
  stream.next_layer().shutdown(tcp::socket::shutdown_both, ec);
  stream.next_layer().close(ec);
  ec = {};
}

template <class Handler>
void async_teardown(beast::role_type role, WatchedSocket& stream, Handler&& handler) {
  error_code ec;
  teardown(role, stream, ec);
  asio::post(stream.get_executor(), beast::bind_front_handler(std::forward<Handler>(handler), ec));
}

const boost::json::value* member(const boost::json::value& value, std::string_view key) {
  const auto* object = value.if_object();
  return object == nullptr ? nullptr : object->if_contains(key);
}

// Member `key` of `value` as a non-negative integer, if it is one.
std::optional<std::uint64_t> unsigned_member(const boost::json::value& value, std::string_view key) {
  const auto* found = member(value, key);
  return found == nullptr ? std::nullopt : protocol::non_negative_integer(*found);
}

}  // namespace

std::string event_stream_target(const EventSubscription& subscription) {
  using protocol::encode_component;
  std::string target = "/v1/events?clientId=";
  target += encode_component(subscription.client_id);
  target += "&sessionId=";
  target += encode_component(subscription.session_id);
  target += "&vaultInstanceId=";
  target += encode_component(subscription.vault_instance_id);
  if (subscription.resume_generation) {
    target += "&generation=";
    target += encode_component(*subscription.resume_generation);
    target += "&cursor=";
    target += std::to_string(subscription.resume_cursor);
  }
  return target;
}

// ---------------------------------------------------------------------------
// NativeEventSocket
//
// Pings: Beast answers every ping itself, from inside the read in progress, with a
// pong of the same payload, and offers no way to switch that off. That automatic
// pong is the one reply this client sends; a second one of our own would double
// it. The control callback sees the ping just before Beast writes the pong; the
// link then gives that pong one second to be written, and past it closes the
// connection, which ends the read with TimedOut. A write failure ends the read
// too, and comes out as Transport. The ping itself is handed to the reader as an
// already answered message.
//
// A Close is answered the same way, with Beast's own Close under the same one
// second, after which the connection is closed from this side (see teardown):
// whatever comes of the answer, the service has ended the stream, so the read ends
// with the end of the messages.
//
// Control frames arrive through the callback while a read is in progress, so
// they are queued and handed out before the data message that ended the read.
// A peer can send any number of them within one read; only the latest few are
// kept, the older ones having been answered already.

struct NativeEventSocket::Impl {
  explicit Impl(const asio::any_io_executor& executor) : link(std::make_shared<Link>(executor)), ws(link) {
    ws.read_message_max(kMaxEventMessageBytes);
    ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      link->reply_written();
      if (pending.size() >= kMaxQueuedControlFrames) pending.pop_front();
      switch (kind) {
        case websocket::frame_type::ping:
          pending.push_back(Message{MessageKind::Ping, std::string(payload)});
          link->watch_reply();
          break;
        case websocket::frame_type::pong: pending.push_back(Message{MessageKind::Pong, std::string(payload)}); break;
        case websocket::frame_type::close:
          pending.push_back(Message{MessageKind::Close, std::string(payload)});
          close_received = true;
          link->watch_reply();
          break;
      }
    });
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() { link->close(); }

  std::shared_ptr<Link> link;
  websocket::stream<WatchedSocket> ws;
  beast::flat_buffer buffer;
  std::deque<Message> pending;
  std::string spare;  // a payload given back, for the next message's text
  Duration send_limit = kEventSendLimit;
  std::optional<RemoteError> failed;  // final: every later read reports it
  bool ended = false;                 // the connection has ended; nothing more to read
  bool close_received = false;        // the service sent a Close: whatever follows is the end
};

NativeEventSocket::NativeEventSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
NativeEventSocket::NativeEventSocket(NativeEventSocket&&) noexcept = default;
NativeEventSocket& NativeEventSocket::operator=(NativeEventSocket&&) noexcept = default;
NativeEventSocket::~NativeEventSocket() = default;

void NativeEventSocket::reuse(std::string payload) noexcept {
  // Room for the usual frame; a rare large one is let go rather than held on to.
  constexpr std::size_t kSpareRoom = std::size_t{64} * 1024;
  if (payload.capacity() <= kSpareRoom && payload.capacity() > impl_->spare.capacity())
    impl_->spare = std::move(payload);
}

void NativeEventSocket::close() noexcept {
  if (impl_) impl_->link->close();
}

void NativeEventSocket::set_time_limits(const TimeLimits& limits) {
  impl_->send_limit = limits.send;
  impl_->link->reply_limit = limits.reply;
}

NativeEventSocket::TimeLimits NativeEventSocket::time_limits() const {
  return {.send = impl_->send_limit, .reply = impl_->link->reply_limit};
}

asio::awaitable<Result<std::optional<NativeEventSocket::Message>>> NativeEventSocket::next() {
  Impl& s = *impl_;
  while (true) {
    if (!s.pending.empty()) {
      Message message = std::move(s.pending.front());
      s.pending.pop_front();
      co_return std::optional<Message>(std::move(message));
    }
    if (s.failed) co_return Unexpected<RemoteError>{*s.failed};
    if (s.ended) co_return Result<std::optional<Message>>(std::nullopt);

    auto [ec, size] = co_await s.ws.async_read(s.buffer, kAwait);
    s.link->reply_written();
    if (s.close_received) {
      s.ended = true;  // the Close is queued; answered in time or not, the stream is over
    } else if (s.link->reply_timed_out) {
      s.failed = RemoteError{RemoteError::TimedOut{}};
    } else if (!ec) {
      Message message{s.ws.got_text() ? MessageKind::Text : MessageKind::Binary, std::exchange(s.spare, {})};
      const auto data = s.buffer.data();  // one contiguous range
      message.payload.assign(static_cast<const char*>(data.data()), data.size());
      s.buffer.consume(size);
      // Control frames that came during the read go first.
      if (s.pending.empty()) co_return std::optional<Message>(std::move(message));
      s.pending.push_back(std::move(message));
    } else if (ec == websocket::error::closed || ec == asio::error::eof) {
      s.ended = true;  // a Close (already queued by the callback) or the peer simply went away
    } else {
      s.failed = RemoteError{RemoteError::Transport{ec.message()}};
    }
  }
}

namespace {

asio::awaitable<Result<void>> write_message(websocket::stream<WatchedSocket>& ws, NativeEventSocket::Message message) {
  using Kind = NativeEventSocket::MessageKind;
  error_code ec;
  switch (message.kind) {
    case Kind::Text:
    case Kind::Binary:
      ws.text(message.kind == Kind::Text);
      std::tie(ec, std::ignore) = co_await ws.async_write(asio::buffer(message.payload), kAwait);
      break;
    case Kind::Ping:
    case Kind::Pong: {
      if (message.payload.size() > websocket::ping_data::static_capacity) {
        co_return failure(RemoteError::Transport{"control frame payload longer than 125 bytes"});
      }
      const websocket::ping_data payload(message.payload.data(), message.payload.size());
      std::tie(ec) = message.kind == Kind::Ping ? co_await ws.async_ping(payload, kAwait)
                                                : co_await ws.async_pong(payload, kAwait);
      break;
    }
    case Kind::Close: {
      websocket::close_reason reason(websocket::close_code::normal);
      if (message.payload.size() > reason.reason.max_size()) {
        co_return failure(RemoteError::Transport{"close reason longer than 123 bytes"});
      }
      reason.reason.assign(message.payload.data(), message.payload.size());
      std::tie(ec) = co_await ws.async_close(reason, kAwait);
      break;
    }
  }
  if (ec) co_return failure(RemoteError::Transport{ec.message()});
  co_return Result<void>{};
}

}  // namespace

asio::awaitable<Result<void>> NativeEventSocket::send(Message message) {
  // No tokens bound a send: only its own time limit, past which the socket is closed.
  const CancelToken never_transport;
  const CancelToken never_caller;
  // Built ahead of the co_await: GCC 12 destroys a lambda temporary of a co_await
  // expression twice, which would release `link` once too often.
  std::function<void()> abandon = [link = impl_->link] { link->close(); };
  co_return co_await race<void>(write_message(impl_->ws, std::move(message)), deadline_after(impl_->send_limit),
                                never_transport, never_caller, std::move(abandon));
}

// ---------------------------------------------------------------------------
// EventStream
//
// Reading is the one call made for every frame, and it is bounded by the two tokens
// alone, so it runs no race (race.hpp) of its own: closing the connection is hooked
// to both tokens once, and ends a pending read at once. The outcomes are a race's:
// a token fired beforehand wins without a read; one firing during the read wins and
// closes the connection; a read that ends in the turn a token fires is picked
// between at random with it; a read cancelled from outside closes the connection
// and ends with the cancellation's exception.

struct EventStream::Watch {
  // Shared with the hooks' callbacks, which run on the reader's executor.
  struct Read {
    std::weak_ptr<Link> link;
    bool pending = false;    // a read is in progress
    bool abandoned = false;  // a token fired during it, and the connection was closed
  };

  std::shared_ptr<Read> read = std::make_shared<Read>();
  CancelHook on_transport;
  CancelHook on_caller;

  // A token firing between reads leaves the connection be: the next read reports
  // the token without reading.
  std::function<void()> closer() const {
    return [read = read] {
      if (!read->pending || read->abandoned) return;
      read->abandoned = true;
      if (auto link = read->link.lock()) link->close();
    };
  }
};

EventStream::EventStream(NativeEventSocket socket, Position position, CancelToken transport_cancel)
    : socket_(std::move(socket)),
      position_(std::move(position)),
      transport_cancel_(std::move(transport_cancel)),
      watch_(std::make_unique<Watch>()) {
  if (socket_.impl_) watch_->read->link = socket_.impl_->link;
}

EventStream::EventStream(EventStream&&) noexcept = default;
EventStream& EventStream::operator=(EventStream&&) noexcept = default;
EventStream::~EventStream() = default;

asio::awaitable<Result<std::optional<protocol::EventStreamFrame>>> EventStream::next_frame(const CancelToken& caller) {
  using Kind = NativeEventSocket::MessageKind;
  using Frame = std::optional<protocol::EventStreamFrame>;
  Watch& watch = *watch_;
  Watch::Read& read = *watch.read;
  while (true) {
    // Hooked before the tokens are checked: a token that fires in between is then
    // either seen here or closes the connection under the read.
    if (!watch.on_transport.hooked_to(transport_cancel_) || !watch.on_caller.hooked_to(caller)) {
      const auto executor = co_await asio::this_coro::executor;
      if (!watch.on_transport.hooked_to(transport_cancel_))
        watch.on_transport.hook(transport_cancel_, executor, watch.closer());
      if (!watch.on_caller.hooked_to(caller)) watch.on_caller.hook(caller, executor, watch.closer());
    }
    if (auto fired = detail::fired_token(transport_cancel_, caller))
      co_return Unexpected<RemoteError>{std::move(*fired)};

    // Pending for exactly as long as the read, however it ends.
    struct Pending {
      Watch::Read* read;
      explicit Pending(Watch::Read& r) : read(&r) { read->pending = true, read->abandoned = false; }
      Pending(const Pending&) = delete;
      Pending& operator=(const Pending&) = delete;
      ~Pending() { end(); }
      void end() {
        if (read != nullptr) read->pending = false;
        read = nullptr;
      }
    } pending(read);
    auto next = co_await socket_.next();
    pending.end();

    const asio::cancellation_state own = co_await asio::this_coro::cancellation_state;
    if (own.cancelled() != asio::cancellation_type::none) {
      socket_.close();
      throw boost::system::system_error(asio::error::operation_aborted);
    }
    if (read.abandoned) {
      auto fired = detail::fired_token(transport_cancel_, caller);
      co_return Unexpected<RemoteError>{fired ? std::move(*fired) : RemoteError{RemoteError::Cancelled{}}};
    }
    if (auto rival = detail::rival_ready_too(std::nullopt, transport_cancel_, caller)) {
      co_return Unexpected<RemoteError>{std::move(*rival)};
    }

    if (!next) co_return Unexpected<RemoteError>{std::move(next).error()};
    if (!*next) co_return Frame();  // the connection ended
    NativeEventSocket::Message& message = **next;
    switch (message.kind) {
      case Kind::Close: co_return Frame();
      case Kind::Ping:  // already answered by the socket
      case Kind::Pong:
      case Kind::Binary: continue;
      case Kind::Text: break;
    }

    auto frame = read_frame(message.payload);
    socket_.reuse(std::move(message.payload));
    if (!frame) co_return Unexpected<RemoteError>{std::move(frame).error()};
    if (!*frame) continue;  // a frame of a type this client does not know
    if (const auto version = protocol::protocol_version(**frame); version != protocol::kProtocolVersion) {
      co_return failure(RemoteError::UnsupportedProtocol{version});
    }
    position_ = Position{protocol::generation(**frame), protocol::cursor(**frame)};
    co_return std::move(*frame);
  }
}

Result<std::optional<protocol::EventStreamFrame>> EventStream::read_frame(std::string_view text) {
  // The frequent frame straight from its text; any other, or one that text does not
  // read as, the general way.
  using Frame = std::optional<protocol::EventStreamFrame>;
  if (auto changes = protocol::read_changes_frame(text)) return Frame(std::move(*changes));

  // Into an arena of this call's own: the value lives only until the frame is decoded,
  // which copies out whatever it keeps, so the tree is let go without a walk.
  boost::json::monotonic_resource arena(protocol::kArenaBytesPerTextByte * text.size());
  auto value = protocol::read_json(text, protocol::Duplicates::KeepLast, &arena);
  if (!value) return failure(RemoteError::Decode{std::move(value).error()});
  if (!protocol::has_known_frame_type(*value)) {
    if (auto skipped = skip_unknown_frame(*value); !skipped) return Unexpected<RemoteError>{std::move(skipped).error()};
    return Frame();
  }
  auto frame = protocol::decode_frame(std::move(*value));
  if (!frame) return failure(RemoteError::Decode{std::move(frame).error()});
  return Frame(std::move(*frame));
}

Result<void> EventStream::skip_unknown_frame(const boost::json::value& frame) {
  // Only the low 32 bits of the version count, as for a 32-bit field read loosely.
  const auto version = static_cast<std::uint32_t>(unsigned_member(frame, "protocolVersion").value_or(0));
  if (version != protocol::kProtocolVersion) return failure(RemoteError::UnsupportedProtocol{version});

  const auto* generation = member(frame, "generation");
  const auto cursor = unsigned_member(frame, "cursor");
  if (generation != nullptr && generation->is_string() && cursor) {
    position_ = Position{std::string(generation->get_string()), *cursor};
  }
  return {};
}

// ---------------------------------------------------------------------------
// open_events

namespace {

// Yields the connected socket rather than the stream: a raced result must have an
// empty state, and a stream without a socket would be a stream in name only.
asio::awaitable<Result<std::unique_ptr<NativeEventSocket::Impl>>> connect_and_handshake(
    std::unique_ptr<NativeEventSocket::Impl> impl, std::uint16_t port, std::string target, std::string authorization) {
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  if (auto [ec] = co_await impl->link->socket.async_connect(endpoint, kAwait); ec) {
    co_return failure(RemoteError::Transport{ec.message()});
  }
  if (auto refused = foreign_peer(impl->link->socket)) {
    co_return failure(RemoteError::Transport{std::move(*refused), true});
  }
  impl->ws.set_option(
      websocket::stream_base::decorator([authorization = std::move(authorization)](websocket::request_type& request) {
        request.set(beast::http::field::authorization, authorization);
        // The token as RFC 6455 writes it; Beast's own value is in lower case.
        request.set(beast::http::field::connection, "Upgrade");
      }));
  // The Host header names "localhost" (no port), whatever address the socket reached.
  if (auto [ec] = co_await impl->ws.async_handshake("localhost", target, kAwait); ec) {
    co_return failure(RemoteError::Transport{ec.message()});
  }
  co_return std::move(impl);
}

}  // namespace

asio::awaitable<Result<EventStream>> open_events(const NativeTransport& transport,
                                                 const EventSubscription& subscription, const CancelToken& caller) {
  auto authorization = transport.authorization();  // refused before connecting
  if (!authorization) co_return Unexpected<RemoteError>{std::move(authorization).error()};
  const auto deadline = deadline_after(transport.request_timeout);
  auto impl = std::make_unique<NativeEventSocket::Impl>(co_await asio::this_coro::executor);
  // Beast's connect and handshake cannot be withdrawn one by one: closing the socket
  // ends them. (Built ahead of the co_await, as in send.)
  std::function<void()> abandon = [link = impl->link] { link->close(); };
  auto connected = co_await race<std::unique_ptr<NativeEventSocket::Impl>>(
      connect_and_handshake(std::move(impl), transport.port, event_stream_target(subscription),
                            std::move(*authorization)),
      deadline, transport.cancel, caller, std::move(abandon));
  if (!connected) co_return Unexpected<RemoteError>{std::move(connected).error()};
  co_return EventStream(NativeEventSocket(std::move(*connected)),
                        EventStream::Position{subscription.resume_generation, subscription.resume_cursor},
                        transport.cancel);
}

}  // namespace tarnwick::remote

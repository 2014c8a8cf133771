#pragma once
// The client side of a vault's event stream: a WebSocket at /v1/events.
//
//   auto stream = co_await open_events(transport, subscription, token);
//   while (true) {
//     auto next = co_await stream->next_frame(token);
//     if (!next || !*next) break;      // an error, or the end of the stream
//     use(**next);                     // a validated frame of protocol version 1
//   }

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "protocol/frames.hpp"
#include "remote/cancel.hpp"
#include "remote/error.hpp"
#include "remote/transport.hpp"

namespace tarnwick::remote {

// The largest WebSocket message the event stream reads: 8 MiB, set on the socket
// rather than left to Beast's default (16 MB). A frame carries one event or one batch
// of changes, whose paths make it of the same order as the largest reply of the
// service's calls, so it gets the same bound as a reply body: one rule for what one
// message from the service may cost. A larger message ends the stream with Transport.
inline constexpr std::size_t kMaxEventMessageBytes = kMaxReplyBytes;

// How long the client may take to write what it sends on the stream (a message of
// its own, or its answer to a Ping or a Close) before it gives the connection up: 1 s.
inline constexpr std::chrono::seconds kEventSendLimit{1};

// The most control frames (Pings, Pongs, a Close) read but not yet handed out that a
// socket keeps: 16. They arrive within a single read, as many as a peer cares to send
// before its next data message; each has been answered already, so the older ones are
// let go rather than held without bound.
inline constexpr std::size_t kMaxQueuedControlFrames = 16;

struct EventSubscription {
  std::string client_id;
  std::string session_id;
  std::string vault_instance_id;
  std::optional<std::string> resume_generation;
  std::uint64_t resume_cursor = 0;  // sent only with a resume generation
};

// "/v1/events?clientId=…&sessionId=…&vaultInstanceId=…[&generation=…&cursor=…]",
// each value through encode_component.
std::string event_stream_target(const EventSubscription& subscription);

// One WebSocket client connection to 127.0.0.1.
class NativeEventSocket {
 public:
  enum class MessageKind { Text, Binary, Ping, Pong, Close };
  struct Message {
    MessageKind kind = MessageKind::Text;
    std::string payload;
  };

  NativeEventSocket(NativeEventSocket&&) noexcept;
  NativeEventSocket& operator=(NativeEventSocket&&) noexcept;
  ~NativeEventSocket();  // closes the connection

  // The next message; nullopt at the end of the connection; Transport on an error.
  // A Ping comes out already answered: the WebSocket layer writes the Pong of the
  // same payload itself, and when that Pong cannot be written within 1 second the
  // connection is closed and this returns TimedOut.
  boost::asio::awaitable<Result<std::optional<Message>>> next();
  // Takes a message's payload back once it has been read, so that a later message's
  // text goes into its room rather than into an allocation of its own.
  void reuse(std::string payload) noexcept;
  // Writes one message within 1 second: TimedOut past it (the connection is then
  // closed), Transport on a write failure. The client itself sends nothing else.
  boost::asio::awaitable<Result<void>> send(Message message);
  // Closes the connection at once; operations in progress end with an error.
  void close() noexcept;

  // The time limits of what the socket writes: `send` bounds send(), `reply` the
  // answers the WebSocket layer writes by itself (a Pong, or the Close that answers
  // the service's). Both are kEventSendLimit unless changed, as tests do to tell one
  // from the other.
  struct TimeLimits {
    Duration send = kEventSendLimit;
    Duration reply = kEventSendLimit;
    friend bool operator==(const TimeLimits&, const TimeLimits&) = default;
  };
  void set_time_limits(const TimeLimits& limits);
  TimeLimits time_limits() const;

  struct Impl;
  explicit NativeEventSocket(std::unique_ptr<Impl> impl);

 private:
  friend class EventStream;  // hooks the closing of the connection to its tokens
  std::unique_ptr<Impl> impl_;
};

class EventStream {
 public:
  struct Position {
    std::optional<std::string> generation;
    std::uint64_t cursor = 0;
    friend bool operator==(const Position&, const Position&) = default;
  };

  EventStream(NativeEventSocket socket, Position position, CancelToken transport_cancel);
  EventStream(EventStream&&) noexcept;
  EventStream& operator=(EventStream&&) noexcept;
  ~EventStream();

  // The next usable frame; nullopt at the end of the stream (a Close, or the
  // connection ending); an error otherwise. Waits without a time limit, for a
  // message or either token (transport's -> Closed, caller's -> Cancelled). After
  // a Close it never waits for the service to end the connection: the socket
  // answers with its own Close within 1 second, or gives up, and hangs up.
  boost::asio::awaitable<Result<std::optional<protocol::EventStreamFrame>>> next_frame(const CancelToken& caller);

  // A frame of a type this client does not know: accepted (and the position moved
  // when it carries a generation and a cursor) only at protocol version 1.
  // The frame a text message holds; nothing for a frame of a type this client does not
  // know (skipped, its position kept).
  Result<std::optional<protocol::EventStreamFrame>> read_frame(std::string_view text);
  Result<void> skip_unknown_frame(const boost::json::value& frame);

  const Position& position() const noexcept { return position_; }
  NativeEventSocket& socket() noexcept { return socket_; }

 private:
  // What ends a pending read early: the connection's closing, hooked once to both
  // tokens rather than raced against them on every read.
  struct Watch;

  NativeEventSocket socket_;
  Position position_;
  CancelToken transport_cancel_;
  std::unique_ptr<Watch> watch_;
};

// Connects and performs the opening handshake, within the transport's
// request_timeout and raced against both tokens.
boost::asio::awaitable<Result<EventStream>> open_events(const NativeTransport& transport,
                                                        const EventSubscription& subscription,
                                                        const CancelToken& caller);

}  // namespace tarnwick::remote

// The JSON calls on the local service: building a request, bounding its exchange,
// and reading the reply by its status.

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>

#include "protocol/codec.hpp"
#include "remote/contained.hpp"
#include "remote/race.hpp"
#include "remote/transport.hpp"

// GCC 12 misreads the class-specific allocation of Asio's coroutine frames once
// sanitizers and inlining meet (-Wmismatched-new-delete); new and delete do match.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace tarnwick::remote {
namespace asio = boost::asio;
namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kHandshakePath = "/v1/handshake";
constexpr std::string_view kQueryPath = "/v1/query";

// An origin-form target: "/" and then only characters a URL path or query may hold
// unescaped (percent escapes pass as "%" and hex digits). Beast checks nothing here,
// and a space or a line break would break the request line.
bool is_valid_origin_target(std::string_view target) noexcept {
  if (target.empty() || target.front() != '/') return false;
  for (const char c : target) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && std::string_view("-._~!$&'()*+,;=:@/?%").find(c) == std::string_view::npos) return false;
  }
  return true;
}

// A 2xx reply is the expected message or Decode; any other status carries an error
// body (Server) or not (Status). Headers and the reply's request id play no part.
template <class Reply>
Result<Reply> interpret(const HttpReply& reply) {
  if (reply.status >= 200 && reply.status <= 299) {
    auto message = Reply::read(reply.body);
    if (!message) return failure(RemoteError::Decode{std::move(message).error()});
    return std::move(*message);
  }
  auto body = protocol::WireErrorBody::read(reply.body);
  if (!body) return failure(RemoteError::Status{reply.status});
  return failure(RemoteError::Server{std::move(body->error), reply.status});
}

// One exchange of `request` (when it could be built) over a fresh connection, within
// `within`, raced against both tokens, and its reply read by its status. The socket
// lives here rather than in the exchange so that losing the race can close it at
// once; it is closed again (destroyed) however the call ends. Whatever the race or the
// reading throws is kept inside the call, as the exchange's own is (contained).
template <class Reply>
asio::awaitable<Result<Reply>> request_within(std::uint16_t port, CancelToken transport, Result<HttpRequest> request,
                                              Duration within, CancelToken caller) {
  if (!request) co_return Unexpected<RemoteError>{std::move(request).error()};
  const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
  std::exception_ptr thrown;
  try {
    const auto deadline = deadline_after(within);
    asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
    auto reply = co_await race_hooked<HttpReply>(connect_and_send(socket, port, *request), deadline, transport, caller,
                                                 [&socket] {
                                                   boost::system::error_code ignored;
                                                   socket.close(ignored);
                                                 });
    if (!reply) co_return Unexpected<RemoteError>{std::move(reply).error()};
    co_return interpret<Reply>(*reply);
  } catch (...) {
    thrown = std::current_exception();
  }
  co_return Unexpected<RemoteError>{detail::contained_failure(thrown, cancellation.cancelled())};
}

// The message's JSON text is the body. The deadline covers the exchange only. Built
// here and handed to the call, so that a call is one coroutine around the exchange.
template <class Reply, class Message>
asio::awaitable<Result<Reply>> post_within(const NativeTransport& transport, std::string_view path,
                                           const Message& message, Duration within, const CancelToken& caller) {
  // Turning a message into JSON cannot fail in this client, so Encode never arises.
  auto request = transport.build_request(http::verb::post, path, protocol::body_text(message), /*json=*/true);
  return request_within<Reply>(transport.port, transport.cancel, std::move(request), within, caller);
}

// A call refused before anything is sent, awaited as the call itself would be.
template <class Reply>
asio::awaitable<Result<Reply>> refused(RemoteError error) {
  co_return Unexpected<RemoteError>{std::move(error)};
}

}  // namespace

Result<HttpRequest> NativeTransport::build_request(http::verb method, std::string_view path, std::string body,
                                                   bool json) const {
  if (method == http::verb::unknown) return failure(RemoteError::InvalidRequest{"invalid HTTP method"});
  if (!is_valid_origin_target(path)) return failure(RemoteError::InvalidRequest{"invalid request target"});
  auto authorization = this->authorization();
  if (!authorization) return Unexpected<RemoteError>{std::move(authorization).error()};

  HttpRequest request(method, path, 11);
  // Inserted by name, so they reach the wire in lower case and in this order.
  request.insert("host", "127.0.0.1");
  request.insert("authorization", *authorization);
  request.insert("connection", "close");
  request.insert("content-length", std::to_string(body.size()));
  if (json) request.insert("content-type", "application/json");
  request.body() = std::move(body);
  return request;
}

asio::awaitable<Result<protocol::HandshakeResponse>> NativeTransport::handshake(
    const protocol::HandshakeRequest& request, const CancelToken& caller) const {
  if (request.protocol_version != protocol::kProtocolVersion) {
    co_return failure(RemoteError::UnsupportedProtocol{request.protocol_version});
  }
  auto reply =
      co_await post_within<protocol::HandshakeResponse>(*this, kHandshakePath, request, request_timeout, caller);
  if (reply && reply->protocol_version != protocol::kProtocolVersion) {
    co_return failure(RemoteError::UnsupportedProtocol{reply->protocol_version});
  }
  co_return reply;
}

// Not a coroutine of its own: the call's one coroutine is its exchange's.
asio::awaitable<Result<protocol::QueryResponse>> NativeTransport::query(const protocol::QueryEnvelope& envelope,
                                                                        const CancelToken& caller) const {
  if (envelope.protocol_version != protocol::kProtocolVersion) {
    return refused<protocol::QueryResponse>(RemoteError{RemoteError::UnsupportedProtocol{envelope.protocol_version}});
  }
  return post_within<protocol::QueryResponse>(*this, kQueryPath, envelope, query_timeout, caller);
}

}  // namespace tarnwick::remote

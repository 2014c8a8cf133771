#pragma once
// The handle to the main application's local service, and the calls made through it.
//
// Every exchange opens a fresh TCP connection to the literal address 127.0.0.1 and
// closes it when the call ends, whichever way it ends. Copies of a transport share
// its `cancel` token: cancelling it ends the calls of every copy with Closed.
//
// Calls (handshake, query) are bounded by a deadline and raced against the
// transport's token (-> Closed) and the caller's token (-> Cancelled); a 2xx reply
// is read as the expected message (failure -> Decode), any other status as a
// WireErrorBody (-> Server) or not (-> Status).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>

#include "protocol/base.hpp"
#include "remote/cancel.hpp"
#include "remote/error.hpp"

namespace tarnwick::remote {

using Duration = std::chrono::steady_clock::duration;

// The largest reply body a call collects: 8 MiB. The largest reply the service sends
// legitimately is a badges result for 200 paths of 1024 bytes each with every byte
// \u-escaped (about 1.3 MB), or the roots of some hundreds of vaults; replies of
// several megabytes must still arrive whole, and 8 MB is also what Beast would allow
// by default. A reply that declares more, or grows past it, fails the call before
// anything of the declared size is reserved.
inline constexpr std::size_t kMaxReplyBytes = std::size_t{8} * 1024 * 1024;
// The most interim replies (1xx but 101) a call skips before its final reply: 16.
// The service sends none, or a 100 Continue or an Early Hints or two; a peer that
// sends them without end would otherwise keep the call parsing heads, a core's
// worth, until its time limit. One more fails the call with Transport.
inline constexpr std::size_t kMaxInterimReplies = 16;
using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;

struct HttpReply {
  std::uint16_t status = 0;
  std::string body;  // the whole body, at most kMaxReplyBytes
};

struct NativeTransport {
  std::string token;  // bearer token of every request and of the event stream
  std::uint16_t port = 0;
  Duration request_timeout{};  // handshake calls and opening an event stream
  Duration query_timeout{};    // query calls
  CancelToken cancel;          // shared by every copy

  // A transport with a new, uncancelled token and a query_timeout of 30 seconds.
  static NativeTransport http(std::string token, std::uint16_t port, Duration request_timeout);

  // The same transport; the copy shares `cancel`. (Plain copying does the same.)
  NativeTransport clone() const { return *this; }

  // One exchange on a fresh connection to 127.0.0.1:port. No deadline and no token
  // of its own: the caller bounds it, and abandoning it closes the connection.
  boost::asio::awaitable<Result<HttpReply>> send(const HttpRequest& request) const;

  // "Bearer <token>", the authorization of every call and stream. A token that is not
  // a valid header value -> InvalidRequest: Beast copies header values to the wire as
  // they are, so a line break in it would start a header line of its own.
  Result<std::string> authorization() const;

  // The request line, the five header fields in their fixed order (host,
  // authorization, connection, content-length, content-type when `json`) and the
  // body. A token that is not a valid header value -> InvalidRequest.
  Result<HttpRequest> build_request(boost::beast::http::verb method, std::string_view path, std::string body,
                                    bool json) const;

  // POST /v1/handshake within request_timeout. A version other than 1, sent or
  // received -> UnsupportedProtocol (nothing is sent for the former).
  boost::asio::awaitable<Result<protocol::HandshakeResponse>> handshake(const protocol::HandshakeRequest& request,
                                                                        const CancelToken& caller) const;

  // POST /v1/query within query_timeout. A 2xx reply is a success even when it
  // carries an error or no result.
  boost::asio::awaitable<Result<protocol::QueryResponse>> query(const protocol::QueryEnvelope& envelope,
                                                                const CancelToken& caller) const;
};

// `send` on a socket that the caller owns: connects it to 127.0.0.1:port, then
// runs `send_over`. Closing the socket abandons the exchange at once, whether or
// not the pending operation honours cancellation.
boost::asio::awaitable<Result<HttpReply>> connect_and_send(boost::asio::ip::tcp::socket& socket, std::uint16_t port,
                                                           const HttpRequest& request);

// The part of `send` that runs once the connection exists: writes the request and
// reads the whole reply (to the close when it has no framing). Up to
// kMaxInterimReplies interim replies (1xx but 101) before the final one are
// skipped; one more, a body over kMaxReplyBytes, and
// anything the exchange throws, fail the call with Transport; only the cancellation
// of the awaiting coroutine itself goes on as the exception it is.
boost::asio::awaitable<Result<HttpReply>> send_over(boost::asio::ip::tcp::socket& stream, const HttpRequest& request);

// Whether `value` may stand as an HTTP header field value: no control character
// but horizontal tab, and no DEL (0x7F).
bool is_valid_header_value(std::string_view value) noexcept;

}  // namespace tarnwick::remote

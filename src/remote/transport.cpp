#include "remote/transport.hpp"

#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

namespace tarnwick::remote {
namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

namespace {

constexpr std::chrono::seconds kDefaultQueryTimeout{30};

// The service listens on the IPv4 loopback address only; it is never looked up by name.
const asio::ip::address_v4 kLoopback = asio::ip::make_address_v4("127.0.0.1");

}  // namespace

NativeTransport NativeTransport::http(std::string token, std::uint16_t port, Duration request_timeout) {
  return NativeTransport{std::move(token), port, request_timeout, kDefaultQueryTimeout, CancelToken{}};
}

asio::awaitable<Result<HttpReply>> NativeTransport::send(const HttpRequest& request) const {
  tcp::socket socket(co_await asio::this_coro::executor);
  co_return co_await connect_and_send(socket, port, request);
}

asio::awaitable<Result<HttpReply>> connect_and_send(tcp::socket& socket, std::uint16_t port,
                                                    const HttpRequest& request) {
  auto [error] = co_await socket.async_connect(tcp::endpoint(kLoopback, port), asio::as_tuple(asio::use_awaitable));
  if (error) co_return failure(RemoteError::Transport{error.message()});
  co_return co_await send_over(socket, request);
}

asio::awaitable<Result<HttpReply>> send_over(tcp::socket& stream, const HttpRequest& request) {
  auto [write_error, written] = co_await http::async_write(stream, request, asio::as_tuple(asio::use_awaitable));
  if (write_error) co_return failure(RemoteError::Transport{write_error.message()});

  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // The service's replies (a whole badges result, say) have no size limit here.
  parser.body_limit(boost::none);
  // A reply framed by neither a length nor chunks ends where the server closes the
  // connection; the parser takes that end of stream as the end of the body.
  auto [read_error, read] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  if (read_error) co_return failure(RemoteError::Transport{read_error.message()});

  auto response = parser.release();
  co_return HttpReply{static_cast<std::uint16_t>(response.result_int()), std::move(response.body())};
}

bool is_valid_header_value(std::string_view value) noexcept {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F) return false;
  }
  return true;
}

}  // namespace tarnwick::remote

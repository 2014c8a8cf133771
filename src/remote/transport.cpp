#include "remote/transport.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/optional/optional.hpp>
#include <boost/system/errc.hpp>

#include "remote/contained.hpp"
#include "remote/peer.hpp"

namespace tarnwick::remote {
namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

namespace {

constexpr std::chrono::seconds kDefaultQueryTimeout{30};

// Room for a whole badges answer to a full query of ordinary paths.
constexpr std::size_t kFirstReadBytes = std::size_t{32} * 1024;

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

namespace {

// A status that announces another reply to follow on the same connection. 101 ends
// the exchange: a switch of protocols is no reply this client can read further.
bool is_interim(unsigned status) noexcept { return status >= 100 && status <= 199 && status != 101; }

// Beast's string body, except that whatever collecting it throws (reserving a
// declared length, growing the string) becomes an error of the read, its text kept.
// The body is collected inside Beast's own completion handlers, where an exception
// never reaches the call: it would leave through the io_context's run, the worker's
// thread.
struct ReplyBody {
  struct value_type {
    std::string bytes;
    std::string thrown;  // what collecting the body threw, when it did
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>& header, value_type& body) : body_(body), inner_(header, body.bytes) {}

    void init(const boost::optional<std::uint64_t>& length, boost::system::error_code& ec) {
      guarded(ec, [&] { inner_.init(length, ec); });
    }
    template <class Buffers>
    std::size_t put(const Buffers& buffers, boost::system::error_code& ec) {
      std::size_t used = 0;
      guarded(ec, [&] { used = inner_.put(buffers, ec); });
      return used;
    }
    void finish(boost::system::error_code& ec) { inner_.finish(ec); }

   private:
    template <class Step>
    void guarded(boost::system::error_code& ec, const Step& step) noexcept {
      try {
        step();
      } catch (...) {
        ec = make_error_code(boost::system::errc::not_enough_memory);
        try {
          body_.thrown = detail::exception_text(std::current_exception());
        } catch (...) {
          // No room even for the text: the error code says enough.
        }
      }
    }

    value_type& body_;
    http::string_body::reader inner_;
  };
};

asio::awaitable<Result<HttpReply>> exchange(tcp::socket& stream, const HttpRequest& request) {
  auto [write_error, written] = co_await http::async_write(stream, request, asio::as_tuple(asio::use_awaitable));
  if (write_error) co_return failure(RemoteError::Transport{write_error.message()});

  // Beast reads at most what the buffer has room for: from its first 512 bytes a
  // badges answer of some kilobytes takes dozens of reads, one system call each.
  boost::beast::flat_buffer buffer;
  buffer.reserve(kFirstReadBytes);
  std::optional<http::response_parser<ReplyBody>> parser;
  std::size_t interim = 0;
  while (true) {
    // A fresh parser per reply; bytes already read past an interim reply stay in the buffer.
    parser.emplace();
    // Checked against a declared length before the body is reserved, and against
    // what has arrived of a chunked or close-delimited body.
    parser->body_limit(kMaxReplyBytes);
    // A reply framed by neither a length nor chunks ends where the server closes the
    // connection; the parser takes that end of stream as the end of the body.
    auto [read_error, read] = co_await http::async_read(stream, buffer, *parser, asio::as_tuple(asio::use_awaitable));
    if (read_error) {
      const std::string& thrown = parser->get().body().thrown;
      co_return failure(RemoteError::Transport{thrown.empty() ? read_error.message() : thrown});
    }
    if (!is_interim(parser->get().result_int())) break;
    if (++interim > kMaxInterimReplies) {
      co_return failure(RemoteError::Transport{"more than " + std::to_string(kMaxInterimReplies) + " interim replies"});
    }
  }

  auto response = parser->release();
  co_return HttpReply{static_cast<std::uint16_t>(response.result_int()), std::move(response.body().bytes)};
}

asio::awaitable<Result<HttpReply>> connect_then_exchange(tcp::socket& socket, std::uint16_t port,
                                                         const HttpRequest& request) {
  auto [error] = co_await socket.async_connect(tcp::endpoint(kLoopback, port), asio::as_tuple(asio::use_awaitable));
  if (error) co_return failure(RemoteError::Transport{error.message()});
  if (auto refused = foreign_peer(socket)) co_return failure(RemoteError::Transport{std::move(*refused), true});
  co_return co_await exchange(socket, request);
}

}  // namespace

// Plain functions rather than coroutines of their own: each would be one more frame
// and resumption around the exchange, on every call.
asio::awaitable<Result<HttpReply>> connect_and_send(tcp::socket& socket, std::uint16_t port,
                                                    const HttpRequest& request) {
  return contained(connect_then_exchange(socket, port, request));
}

asio::awaitable<Result<HttpReply>> send_over(tcp::socket& stream, const HttpRequest& request) {
  return contained(exchange(stream, request));
}

Result<std::string> NativeTransport::authorization() const {
  std::string value = "Bearer " + token;
  if (!is_valid_header_value(value)) {
    return failure(RemoteError::InvalidRequest{"invalid value for header field authorization"});
  }
  return value;
}

bool is_valid_header_value(std::string_view value) noexcept {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F) return false;
  }
  return true;
}

}  // namespace tarnwick::remote

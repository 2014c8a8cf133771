#pragma once
// The floor of one query on the wire: a blocking Beast client that opens a fresh
// loopback connection, posts the body, reads the whole answer and closes, as the
// extension does per query, and nothing else (no envelope, no JSON, no task).
// `connected`, when given, runs between the connect and the first byte written.

#include <cstdint>
#include <functional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace tarnwick::bench {

inline std::string bare_exchange(std::uint16_t port, const std::string& token, const char* target,
                                 const std::string& body,
                                 const std::function<void(boost::asio::ip::tcp::socket&)>& connected = {}) {
  namespace http = boost::beast::http;
  using boost::asio::ip::tcp;
  boost::asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port));
  if (connected) connected(socket);
  http::request<http::string_body> request{http::verb::post, target, 11};
  request.set(http::field::host, "127.0.0.1");
  request.set(http::field::authorization, "Bearer " + token);
  request.set(http::field::connection, "close");
  request.set(http::field::content_type, "application/json");
  request.body() = body;
  request.prepare_payload();
  http::write(socket, request);
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(socket, buffer, response);
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
  return std::move(response.body());
}

}  // namespace tarnwick::bench

#pragma once
// The network side of the stand-in service: one TCP port on 127.0.0.1 that answers
// HTTP/1.1 requests and upgrades /v1/events to WebSocket streams. Each connection
// carries one request (the reply says "connection: close"); an event stream lives
// until its vault goes away, the client leaves or the server stops.
//
// Everything runs on the one thread that runs the io_context.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>

#include "protocol/expected.hpp"
#include "service.hpp"

namespace tarnwick::devservice {

// Receives one JSON text line per request and per stream opened or closed.
using Logger = std::function<void(std::string_view line)>;

class Server {
 public:
  // `log` may be empty: then nothing is reported.
  Server(boost::asio::io_context& io, ServiceConfig config, Logger log = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds 127.0.0.1:`port` (0: any free port) and listens. Returns the bound port.
  Expected<std::uint16_t, std::string> listen(std::uint16_t port);
  // Starts accepting connections on the io_context.
  void start();
  // Stops accepting, closes every HTTP connection and sends every event stream a
  // WebSocket close ("going away"); streams whose client does not answer the close
  // are cut after a short grace. The io_context then runs out of work. Idempotent.
  void stop();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tarnwick::devservice

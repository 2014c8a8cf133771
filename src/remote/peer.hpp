#pragma once
// Who holds the other end of a connection to the local service.
//
// The service's port is named in the hand-off file, but any local user can listen
// on a loopback port once the application has let it go (it quit or crashed, and
// the file stays). Before a byte of a request goes out, the connection's other end
// is looked up in the kernel; one held by another user is refused, so that the
// token and the paths asked about never reach it.

#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>

namespace tarnwick::remote {

// Why the other end of `socket`, a connected TCP socket, is not to be talked to:
// another user holds it, or the kernel could not say who does. nullopt when a socket
// of this process's user (its effective uid) holds it. The text names no token and
// no path.
std::optional<std::string> foreign_peer(const boost::asio::ip::tcp::socket& socket);

}  // namespace tarnwick::remote

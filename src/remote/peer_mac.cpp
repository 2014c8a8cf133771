#include "remote/peer.hpp"

namespace tarnwick::remote {

// Nothing a sandboxed app extension may call names the owner of a loopback TCP
// connection's far end: libproc's socket information (proc_pidfdinfo) needs the
// peer's pid, which TCP does not give, and the sandbox refuses it for processes of
// others anyway; LOCAL_PEERCRED and LOCAL_PEERPID answer on Unix sockets only; the
// kernel's connection tables (the net.inet.tcp.pcblist sysctls) are private
// interfaces outside the sandbox's allowances. The far end is taken as the user's
// own: docs/macos.md says what guards the token there and what stays open.
std::optional<std::string> foreign_peer(const boost::asio::ip::tcp::socket&) { return std::nullopt; }

}  // namespace tarnwick::remote

#include "remote/peer.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

namespace tarnwick::remote {
namespace {

std::string system_text(int error) { return std::generic_category().message(error); }

// Owns a descriptor and closes it on every way out.
class Descriptor {
 public:
  explicit Descriptor(int fd) noexcept : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const noexcept { return fd_; }

 private:
  int fd_;
};

struct DiagRequest {
  nlmsghdr header;
  inet_diag_req_v2 request;
};

}  // namespace

// sock_diag answers an exact lookup of one socket by its four-tuple, unprivileged:
// the socket that holds the far end of this very connection, while the connection
// lives, so nothing can take its place between the lookup and the write. A socket
// waiting in its listener's queue, not yet accepted, answers with the listener's
// owner; an accepted one with its owner's.
std::optional<std::string> foreign_peer(const boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code ec;
  const auto local = socket.local_endpoint(ec);
  if (ec) return "the connection's own end is unknown: " + ec.message();
  const auto remote = socket.remote_endpoint(ec);
  if (ec) return "the connection's other end is unknown: " + ec.message();
  if (!local.address().is_v4() || !remote.address().is_v4()) return std::string("the connection is not IPv4");

  DiagRequest message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = 1;
  inet_diag_req_v2& request = message.request;
  request.sdiag_family = AF_INET;
  request.sdiag_protocol = IPPROTO_TCP;
  request.idiag_states = ~0U;
  // Seen from the other end: its own address is the one connected to.
  request.id.idiag_sport = htons(remote.port());
  request.id.idiag_dport = htons(local.port());
  request.id.idiag_src[0] = htonl(remote.address().to_v4().to_uint());
  request.id.idiag_dst[0] = htonl(local.address().to_v4().to_uint());
  request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  const Descriptor diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (diag.get() < 0) return "the kernel's socket table cannot be asked: " + system_text(errno);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent = -1;
  do {
    sent = ::sendto(diag.get(), &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return "the kernel's socket table cannot be asked: " + system_text(errno);

  // The kernel answers within the send; not waiting keeps a surprise from holding
  // the worker.
  alignas(nlmsghdr) std::array<char, 8192> reply{};
  ssize_t got = -1;
  do {
    got = ::recv(diag.get(), reply.data(), reply.size(), MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return "the kernel's socket table did not answer: " + system_text(errno);

  auto length = static_cast<unsigned>(got);
  for (const auto* header = reinterpret_cast<const nlmsghdr*>(reply.data()); NLMSG_OK(header, length);
       header = NLMSG_NEXT(header, length)) {
    if (header->nlmsg_type == NLMSG_ERROR) {
      if (header->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) break;
      int error = 0;
      std::memcpy(&error, NLMSG_DATA(header), sizeof error);
      if (error == -ENOENT) return std::string("no socket holds the connection's other end");
      return "the kernel's socket table refused the question: " + system_text(-error);
    }
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
    inet_diag_msg found{};
    std::memcpy(&found, NLMSG_DATA(header), sizeof found);
    if (found.idiag_uid == ::geteuid()) return std::nullopt;
    return "port " + std::to_string(remote.port()) + " is held by another user (uid " +
           std::to_string(found.idiag_uid) + ")";
  }
  return std::string("the kernel's socket table gave no answer");
}

}  // namespace tarnwick::remote

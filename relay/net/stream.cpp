/*
 * Makes non-blocking TCP sockets and connects them within a budget, reporting failure as an errno
 * value. The socket must be non-blocking before the connect, or the wait would happen inside
 * connect, outside the budget. A non-zero family means IPv6 for both socket and sockaddr, so both
 * steps need the same address.
 */
#include "relay/net/stream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

namespace ostrel {

socklen_t socketAddress(const Address& address, std::uint16_t port, sockaddr_storage& storage) {
  // Clearing everything also zeroes the IPv6 flow label and scope id, which are not set below.
  storage = {};
  if (address.family != 0) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    std::memcpy(&in6->sin6_addr, address.bytes.data(), 16);
    return sizeof(sockaddr_in6);
  }
  auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
  in4->sin_family = AF_INET;
  in4->sin_port = htons(port);
  std::memcpy(&in4->sin_addr, address.bytes.data(), 4);
  return sizeof(sockaddr_in);
}

UniqueFd streamSocket(const Address& address) {
  UniqueFd fd(socket(address.family != 0 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP));
  if (!fd.valid()) return {};
  const int flags = fcntl(fd.get(), F_GETFL);
  if (flags < 0 || fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) < 0) return {};
  if (fcntl(fd.get(), F_SETFD, FD_CLOEXEC) < 0) return {};
  return fd;
}

int connectionError(int fd, const Address& address, std::uint16_t port, Budget& budget) {
  sockaddr_storage storage{};
  const socklen_t length = socketAddress(address, port, storage);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&storage), length) == 0) return 0;
  // An interrupted connect carries on in the background, so it is waited for too; a second connect
  // could fail with EALREADY.
  if (errno != EINPROGRESS && errno != EINTR) return errno;
  const bool ready = waitedFor(fd, POLLOUT, budget);
  if (!ready && std::min(budget.phase, budget.total) < 1) return ETIMEDOUT;
  int pending = 0;
  socklen_t size = sizeof pending;
  // A refused connect also makes the socket writable, so only SO_ERROR tells it from success.
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &size) != 0) return errno;
  if (pending != 0) return pending;
  return ready ? 0 : EIO;  // a poll failure, or readiness without POLLOUT
}

bool connected(int fd, const Address& address, std::uint16_t port, Budget& budget) {
  return connectionError(fd, address, port, budget) == 0;
}

}  // namespace ostrel

#include "platform/sandbox/connect_decision.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <linux/audit.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>

namespace ostrel::sandbox {

std::optional<PermittedConnect> permittedConnect(const ConnectCall& call,
                                                 std::span<const std::uint16_t> ports) {
  if (call.number != SYS_connect || call.arch != AUDIT_ARCH_X86_64) return std::nullopt;
  // The filter lets connect through only from descriptor 3 up; checked again, with the
  // high word, because the kernel acts on the low 32 bits only.
  if (call.descriptor < 3 || call.descriptor > INT_MAX) return std::nullopt;
  if (call.address.size() != call.length) return std::nullopt;

  PermittedConnect permitted;
  permitted.descriptor = static_cast<int>(call.descriptor);
  sa_family_t family = AF_UNSPEC;
  if (call.address.size() >= sizeof family)
    std::memcpy(&family, call.address.data(), sizeof family);
  if (family == AF_INET && call.length == sizeof(sockaddr_in)) {
    sockaddr_in in4{};
    std::memcpy(&in4, call.address.data(), sizeof in4);
    permitted.address.family = 0;
    std::memcpy(permitted.address.bytes.data(), &in4.sin_addr, sizeof in4.sin_addr);
    permitted.port = ntohs(in4.sin_port);
  } else if (family == AF_INET6 && call.length == sizeof(sockaddr_in6)) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, call.address.data(), sizeof in6);
    // The connection is made from the address and port alone: a flow label or scope the
    // caller asked for could not be honoured, so it is refused rather than dropped.
    if (in6.sin6_flowinfo != 0 || in6.sin6_scope_id != 0) return std::nullopt;
    permitted.address.family = 1;
    std::memcpy(permitted.address.bytes.data(), &in6.sin6_addr, sizeof in6.sin6_addr);
    permitted.port = ntohs(in6.sin6_port);
  } else {
    return std::nullopt;
  }
  if (permitted.port == 0) return std::nullopt;
  if (std::find(ports.begin(), ports.end(), permitted.port) == ports.end()) return std::nullopt;
  return permitted;
}

}  // namespace ostrel::sandbox

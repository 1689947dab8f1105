#include "platform/sandbox/supervised_connects.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "common/unique_fd.h"
#include "platform/sandbox/connect_decision.h"
#include "relay/limits.h"
#include "relay/net/budget.h"
#include "relay/net/stream.h"

namespace ostrel::sandbox {
namespace {

using tavrin::kExchangePhase;
using tavrin::kExchangeTotal;
using tavrin::kNameserverPort;
using tavrin::kResolvePhase;
using tavrin::kResolveTotal;

// Landlock's answer to a port it does not allow; every refusal here gives the same.
constexpr int kRefusal = EACCES;

// The address as the relay passed it, copied once through its memory file: every byte
// asked for, or nothing. Longer than a sockaddr_storage is never copied (the kernel
// refuses it as well).
std::size_t copied(int memory, std::uint64_t at, std::uint64_t length, sockaddr_storage& into) {
  if (length > sizeof into || at > static_cast<std::uint64_t>(INT64_MAX)) return 0;
  for (;;) {
    const ssize_t got = pread(memory, &into, length, static_cast<off_t>(at));
    if (got >= 0) return static_cast<std::size_t>(got) == length ? length : 0;
    if (errno != EINTR) return 0;
  }
}

bool answered(int listener, std::uint64_t id, int error) {
  seccomp_notif_resp response{};
  response.id = id;
  response.error = error == 0 ? 0 : -error;
  return ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &response) == 0;
}

// The connection made for the relay, in place of its descriptor; 0 or the errno the relay
// gets. The supervisor waits for the outcome: it cannot see whether the relay's socket was
// non-blocking, and an outcome is a correct answer either way. The socket that comes back
// is non-blocking, as every socket the relay makes is.
int connectedInPlace(int listener, std::uint64_t id, const PermittedConnect& permitted,
                     Budget& budget) {
  const UniqueFd socket = streamSocket(permitted.address);
  if (!socket.valid()) return errno;
  budget.phase = permitted.port == kNameserverPort ? kResolvePhase : kExchangePhase;
  const int error = connectionError(socket.get(), permitted.address, permitted.port, budget);
  if (error != 0) return error;
  seccomp_notif_addfd placed{};
  placed.id = id;
  placed.flags = SECCOMP_ADDFD_FLAG_SETFD;
  placed.srcfd = static_cast<__u32>(socket.get());
  placed.newfd = static_cast<__u32>(permitted.descriptor);
  placed.newfd_flags = O_CLOEXEC;
  if (ioctl(listener, SECCOMP_IOCTL_NOTIF_ADDFD, &placed) < 0) return errno;
  return 0;
}

// One notification, received, decided and answered. False when the listener is gone.
bool served(int listener, int memory, std::span<const std::uint16_t> ports, Budget& budget) {
  seccomp_notif notification{};
  if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &notification) != 0) {
    // ENOENT: the caller went away (or was interrupted) before the notification was read.
    return errno == EINTR || errno == ENOENT;
  }
  const seccomp_data& call = notification.data;
  sockaddr_storage address{};
  const std::size_t length = copied(memory, call.args[1], call.args[2], address);
  // From the copy on, the relay's memory is never read again. A notification no longer
  // valid means the relay's call is over: whatever was read may have been another's.
  if (ioctl(listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &notification.id) != 0) return true;
  const std::span<const std::uint8_t> copy(reinterpret_cast<const std::uint8_t*>(&address), length);
  const ConnectCall reported{call.nr, call.arch, call.args[0], call.args[2], copy};
  const std::optional<PermittedConnect> permitted = permittedConnect(reported, ports);
  const int error =
      permitted ? connectedInPlace(listener, notification.id, *permitted, budget) : kRefusal;
  // An answer that finds the call gone is no failure of the supervisor's.
  return answered(listener, notification.id, error) || errno == ENOENT;
}

}  // namespace

void connectsServed(int listener, int memory, std::span<const std::uint16_t> ports) {
  // The wait for the first call lasts while the relay reads its request, which has no time
  // limit; it ends with the relay (the listener hangs up, and the parent-death signal).
  pollfd first{listener, POLLIN, 0};
  while (poll(&first, 1, -1) < 0) {
    if (errno != EINTR) return;
  }
  if ((first.revents & POLLIN) == 0) return;
  Budget budget{kResolvePhase, kResolveTotal + kExchangeTotal};
  do {
    if (!served(listener, memory, ports, budget)) return;
    budget.phase = budget.total;
  } while (waitedFor(listener, POLLIN, budget));
}

}  // namespace ostrel::sandbox

// The relay forks the supervisor before it confines itself and gives it two things, and
// nothing else of its own: a descriptor on its memory, opened while the relay is still
// dumpable (the kernel checks access at open; process_vm_readv would be refused once the
// relay is not dumpable), and the listener, which exists only once the relay has installed
// its notification filter, after the fork, so that the supervisor's own connects are not
// reported to itself. The listener goes over a socket pair made before the fork.
//
// The relay does not wait for the supervisor: it checks the kernel's side of the listener
// itself, and the supervisor serves nothing before it is confined. A supervisor that fails
// to confine itself exits, and the relay's connects then fail (ENOSYS): closed either way.
#include "platform/sandbox/supervisor.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "common/descriptors.h"
#include "common/descriptors_sent.h"
#include "common/pipes.h"
#include "common/procfs.h"
#include "common/unique_fd.h"
#include "platform/sandbox/landlock.h"
#include "platform/sandbox/seccomp_policy.h"
#include "platform/sandbox/supervised_connects.h"
#include "platform/sandbox/user_notification.h"

namespace ostrel::sandbox {
namespace {

// Where the supervisor keeps what it was given, once everything else is closed.
constexpr int kChannel = 3;
constexpr int kMemory = 4;

// The one descriptor of the one message; owned before the message is checked.
UniqueFd listenerReceived(int channel) {
  char byte = 0;
  iovec data{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t got = -1;
  do {
    got = recvmsg(channel, &message, MSG_CMSG_CLOEXEC);
  } while (got < 0 && errno == EINTR);
  const cmsghdr* header = got == 1 ? CMSG_FIRSTHDR(&message) : nullptr;
  if (header == nullptr || header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS ||
      header->cmsg_len != CMSG_LEN(sizeof(int))) {
    return {};
  }
  int received = -1;
  std::memcpy(&received, CMSG_DATA(header), sizeof received);
  UniqueFd listener(received);
  if ((message.msg_flags & (MSG_CTRUNC | MSG_TRUNC)) != 0) return {};
  return listener;
}

// The relay's standard streams are its host's pipes: held here, they would keep the host
// from seeing their end when the relay exits. They become /dev/null; the channel and the
// memory descriptor move to fixed numbers, and everything else is closed.
bool descriptorsKept(int channel, int memory) {
  const UniqueFd null(open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null.valid()) return false;
  // Above every number used below, so that no move overwrites the other.
  const UniqueFd channelAside(fcntl(channel, F_DUPFD_CLOEXEC, kMemory + 1));
  const UniqueFd memoryAside(fcntl(memory, F_DUPFD_CLOEXEC, kMemory + 1));
  if (!channelAside.valid() || !memoryAside.valid()) return false;
  for (const int standard : {0, 1, 2}) {
    if (dup2(null.get(), standard) != standard) return false;
  }
  if (dup3(channelAside.get(), kChannel, O_CLOEXEC) != kChannel) return false;
  if (dup3(memoryAside.get(), kMemory, O_CLOEXEC) != kMemory) return false;
  return true;
}

// Landlock's file rules where the kernel has Landlock (the ports are this process's own
// decision), and the supervisor's allow-list. The allow-list kills every call the loop
// does not make.
bool supervisorConfined() {
  const rlimit none{0, 0};
  if (setrlimit(RLIMIT_NPROC, &none) != 0 || setrlimit(RLIMIT_CORE, &none) != 0) return false;
  const std::vector<sock_filter> filter = supervisorFilter();
  if (filter.empty()) return false;
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  const int abi = landlockAbi();
  if (abi > 0) {
    const UniqueFd ruleset = landlockRuleset(abi, {});
    if (!ruleset.valid() || !landlockRestricted(ruleset.get())) return false;
  }
  return filterLoaded(filter);
}

// The supervisor's life, in the child. It never returns into the relay's code.
[[noreturn]] void supervised(pid_t relay, int channel, int memory,
                             std::span<const std::uint16_t> ports) {
  // Dies with the relay; a relay already gone before the request took effect is seen here.
  if (prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0 || getppid() != relay) _exit(1);
  if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) _exit(1);
  if (!descriptorsKept(channel, memory) || !closedFrom(kMemory + 1)) _exit(1);
  const UniqueFd listener = listenerReceived(kChannel);
  if (!listener.valid() || close(kChannel) != 0) _exit(1);
  wakeUpsSynchronous(listener.get());
  if (!supervisorConfined()) _exit(1);
  connectsServed(listener.get(), kMemory, ports);
  _exit(0);
}

}  // namespace

bool connectSupervisorStarted(std::span<const std::uint16_t> ports) {
  const pid_t relay = getpid();
  UniqueFd memory = procfsOpened(procfsRoot(), "self/mem", O_RDONLY);
  SocketPair channel = madeSocketPair(SOCK_SEQPACKET | SOCK_CLOEXEC);
  if (!memory.valid() || !channel.first.valid()) return false;
  const pid_t child = fork();
  if (child == 0) supervised(relay, channel.second.get(), memory.get(), ports);
  memory.reset();
  channel.second.reset();
  if (child < 0) return false;

  // From here a failure leaves the supervisor to see the channel close and exit.
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  const UniqueFd listener = connectListener();
  if (!listener.valid() || !listenerServes(listener.get())) return false;
  const int given[1] = {listener.get()};
  return sentWithDescriptors(channel.first.get(), 0, given, MSG_NOSIGNAL);
}

}  // namespace ostrel::sandbox

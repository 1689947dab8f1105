/*
 * Turns this thread's connect calls into notifications on a descriptor and finds out whether the
 * kernel can serve them that way. The availability check runs the real steps in a forked child, in
 * the order they need: no-new-privileges, filter, listener test. The child's exit status carries
 * the answer back.
 */
#include "platform/sandbox/user_notification.h"

#include <cerrno>
#include <cstddef>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ostrel::sandbox {
namespace {

// Linux 6.6; Debian's <linux/seccomp.h> lags the kernel.
constexpr unsigned long kNotifySetFlags = _IOW('!', 4, __u64);
constexpr __u64 kSyncWakeUp = 1;

}  // namespace

UniqueFd connectListener() {
  // Foreign architectures and x32 numbers pass here: the allow-list kills them.
  sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_connect, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  // Jump offsets count instructions to skip: x86-64 skips the early allow, and a number other than
  // SYS_connect skips the notify return.
  const sock_fprog filter{sizeof program / sizeof program[0], program};
  const long listener =
      syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &filter);
  return UniqueFd(listener < 0 ? -1 : static_cast<int>(listener));
}

bool listenerServes(int listener) {
  seccomp_notif_sizes sizes{};
  if (syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0) return false;
  // The kernel copies records of its own size, so larger ones would overrun buffers of the
  // compiled types.
  if (sizes.seccomp_notif > sizeof(seccomp_notif) ||
      sizes.seccomp_notif_resp > sizeof(seccomp_notif_resp)) {
    return false;
  }
  // No notification has id 0 while none is pending: a kernel that knows the request looks
  // for it and answers ENOENT; one that does not answers EINVAL.
  seccomp_notif_addfd probe{};
  probe.flags = SECCOMP_ADDFD_FLAG_SETFD;
  // The kernel resolves srcfd before it looks for the id, so this must be an open descriptor; the
  // listener itself will do.
  probe.srcfd = static_cast<__u32>(listener);
  probe.newfd = 3;
  return ioctl(listener, SECCOMP_IOCTL_NOTIF_ADDFD, &probe) == -1 && errno == ENOENT;
}

void wakeUpsSynchronous(int listener) {
  [[maybe_unused]] const int ignored = ioctl(listener, kNotifySetFlags, kSyncWakeUp);
}

bool supervisedConnectAvailable() {
  const pid_t child = fork();
  if (child == 0) {
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) _exit(1);
    const UniqueFd listener = connectListener();
    // _exit skips the exit handlers and stdio buffers copied from the parent.
    _exit(listener.valid() && listenerServes(listener.get()) ? 0 : 1);
  }
  if (child < 0) return false;
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  // A child killed by a signal counts as a no.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace ostrel::sandbox

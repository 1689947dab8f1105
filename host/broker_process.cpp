#include "host/broker_process.h"

#include "common/clock.h"
#include "common/pipes.h"
#include "common/signal_defaults.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <linux/sched.h>
#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

namespace ostrel::host {
namespace {

// Runs in the new process, a copy of the host's memory that any of its threads may have
// left mid-way: system calls only. The descriptor is above 2. `failure` is a page shared
// with the host: the errno of a failed exec goes there.
[[noreturn]] void becomeBroker(const char* path, int brokerEnd, int* failure) {
  bool ready = dup2(brokerEnd, 0) == 0;
  ready = ready && close_range(1, ~0U, 0) == 0;
  if (ready && signalsAtDefault()) {
    char* const argv[] = {const_cast<char*>(path), nullptr};
    char* const envp[] = {nullptr};
    execve(path, argv, envp);
  }
  *failure = errno != 0 ? errno : -1;
  _exit(127);
}

// Moves a descriptor above 0, 1 and 2, which the child overwrites.
bool aboveStandard(UniqueFd& fd) {
  if (fd.get() > 2) return true;
  fd.reset(fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
  return fd.valid();
}

// The wait status that waitpid would have given for what waitid reported.
int waitStatus(const siginfo_t& info) {
  switch (info.si_code) {
    case CLD_EXITED: return (info.si_status & 0xff) << 8;
    case CLD_KILLED: return info.si_status & 0x7f;
    default: return (info.si_status & 0x7f) | 0x80;  // CLD_DUMPED
  }
}

enum class End {
  kReaped,   // reaped here: the status is set
  kNotOurs,  // reaped elsewhere, or the descriptor failed
  kHeld,     // ended, but a tracer still holds its exit
  kRunning,  // still running
};

// Waits until `deadline` (monotonicMs) for the process behind the descriptor to end, and
// reaps it. Its exit goes to a tracer first, for as long as the tracer likes: then the
// reap is tried again every few milliseconds until the deadline.
End endedBy(int process, long long deadline, int& status) {
  constexpr int kHeldLookMs = 10;
  bool ended = false;
  for (;;) {
    const long long left = deadline - monotonicMs();
    if (!ended) {
      pollfd exits{process, POLLIN, 0};
      const int count = poll(&exits, 1, left > 0 ? static_cast<int>(left) : 0);
      if (count < 0 && errno != EINTR) return End::kNotOurs;
      ended = count > 0;
    }
    if (ended) {
      siginfo_t info{};
      if (waitid(P_PIDFD, static_cast<id_t>(process), &info, WEXITED | WNOHANG) != 0) {
        if (errno == EINTR) continue;
        return End::kNotOurs;
      }
      if (info.si_pid != 0) {
        status = waitStatus(info);
        return End::kReaped;
      }
    }
    if (left <= 0) return ended ? End::kHeld : End::kRunning;
    if (ended) poll(nullptr, 0, left < kHeldLookMs ? static_cast<int>(left) : kHeldLookMs);
  }
}

// One shared, anonymous int, unmapped by scope.
struct SharedInt {
  SharedInt()
      : value(static_cast<int*>(mmap(nullptr, sizeof(int), PROT_READ | PROT_WRITE,
                                     MAP_SHARED | MAP_ANONYMOUS, -1, 0))) {}
  ~SharedInt() {
    if (value != MAP_FAILED) munmap(value, sizeof(int));
  }
  SharedInt(const SharedInt&) = delete;
  SharedInt& operator=(const SharedInt&) = delete;
  int* value;
};

Broker failed(int error) {
  Broker none;
  none.error = error;
  return none;
}

}  // namespace

Broker brokerStarted(const char* path) {
  auto [hostEnd, brokerEnd] = madeSocketPair();
  if (!hostEnd.valid() || !aboveStandard(brokerEnd)) return failed(errno);
  SharedInt failure;
  if (failure.value == MAP_FAILED) return failed(errno);
  *failure.value = 0;

  // No handler of the host may run in the child before its dispositions are reset.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  // As vfork does, this thread resumes only once the child has executed the broker or has
  // ended; unlike vfork, the child has a memory of its own. So the exec is confirmed
  // without a pipe, which a child forked meanwhile by another thread of the host would hold
  // open for as long as it lives. The process descriptor comes with the process: there is
  // no moment in which only its number names it.
  int process = -1;
  clone_args args{};
  args.flags = CLONE_VFORK | CLONE_PIDFD;
  args.pidfd = reinterpret_cast<std::uint64_t>(&process);
  args.exit_signal = SIGCHLD;
  const pid_t pid = static_cast<pid_t>(syscall(SYS_clone3, &args, sizeof args));
  if (pid == 0) becomeBroker(path, brokerEnd.get(), failure.value);
  const int cloneError = errno;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return failed(cloneError);
  Broker broker;
  broker.process.reset(process);
  if (*failure.value != 0) {
    // It has ended, or is ending: its last act was the write above.
    int status = 0;
    endedBy(broker.process.get(), monotonicMs() + kBrokerKillWaitMs, status);
    return failed(*failure.value > 0 ? *failure.value : ENOEXEC);
  }
  broker.pid = pid;
  broker.socket = std::move(hostEnd);
  return broker;
}

int brokerEnded(Broker& broker, int timeoutMs) {
  broker.socket.reset();
  broker.pid = -1;
  const UniqueFd process = std::move(broker.process);
  // The socket closed here was a copy: the broker's starter still holds its own.
  if (!process.valid() || broker.starter != getpid()) return -1;
  const long long deadline = monotonicMs() + timeoutMs;
  int status = -1;
  End end = endedBy(process.get(), deadline, status);
  if (end == End::kRunning) {
    syscall(SYS_pidfd_send_signal, process.get(), SIGKILL, nullptr, 0);
    end = endedBy(process.get(), deadline + kBrokerKillWaitMs, status);
  }
  return end == End::kReaped ? status : -1;
}

}  // namespace ostrel::host

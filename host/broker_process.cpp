#include "host/broker_process.h"

#include "common/clock.h"
#include "common/pipes.h"
#include "common/raw_syscall.h"
#include "common/signal_defaults.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <sched.h>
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

// What the new process needs, in the memory it shares with the host until its exec.
struct BrokerStart {
  const char* path;
  int brokerEnd;  // above 2
  int failure;    // the errno of the step that failed, written by the new process
};

// The stack the new process runs on until its exec, unmapped by scope. Its own, since the
// host's thread stays suspended in clone meanwhile and its stack must not be written; one
// per call, since other threads of the host may start brokers at the same time.
struct ChildStack {
  static constexpr std::size_t kSize = 64 * 1024;
  ChildStack()
      : base(mmap(nullptr, kSize, PROT_READ | PROT_WRITE,
                  MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0)) {}
  ~ChildStack() {
    if (base != MAP_FAILED) munmap(base, kSize);
  }
  ChildStack(const ChildStack&) = delete;
  ChildStack& operator=(const ChildStack&) = delete;
  void* top() const { return static_cast<char*>(base) + kSize; }
  void* base;
};

// Runs in the new process, on a stack of its own in the host's memory, which any of the
// host's threads may have left mid-way, with the thread storage of the host's suspended
// thread: raw system calls only (the C library's wrappers would write that thread's errno),
// no memory written but its own stack and `failure`, no return. Not instrumented, since a
// sanitizer's runtime would take the new process for the thread whose storage it uses.
__attribute__((no_sanitize("address", "undefined", "thread"))) int becomeBroker(void* argument) {
  BrokerStart& start = *static_cast<BrokerStart*>(argument);
  long result = rawSyscall(SYS_dup3, start.brokerEnd, 0, 0);
  if (result == 0) result = rawSyscall(SYS_close_range, 1, ~0U, 0);
  if (result == 0 && !signalsAtDefault()) result = -EINVAL;
  if (result == 0) {
    char* const argv[] = {const_cast<char*>(start.path), nullptr};
    char* const envp[] = {nullptr};
    result = rawSyscall(SYS_execve, reinterpret_cast<long>(start.path),
                        reinterpret_cast<long>(argv), reinterpret_cast<long>(envp));
  }
  start.failure = result < 0 ? static_cast<int>(-result) : -1;
  for (;;)
    rawSyscall(SYS_exit_group, 127);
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

Broker failed(int error) {
  Broker none;
  none.error = error;
  return none;
}

}  // namespace

Broker brokerStarted(const char* path) {
  auto [hostEnd, brokerEnd] = madeSocketPair();
  if (!hostEnd.valid() || !aboveStandard(brokerEnd)) return failed(errno);
  const ChildStack stack;
  if (stack.base == MAP_FAILED) return failed(errno);
  BrokerStart start{path, brokerEnd.get(), 0};

  // No handler of the host may run in the child before its dispositions are reset.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  // As vfork does, this thread resumes only once the child has executed the broker or has
  // ended, and the child shares the host's memory until then: nothing of the host's is
  // copied, page tables included, so the start costs the same whatever the host's size. The
  // exec is so confirmed without a pipe, which a child forked meanwhile by another thread
  // of the host would hold open for as long as it lives. The process descriptor comes with
  // the process: there is no moment in which only its number names it.
  int process = -1;
  const pid_t pid = clone(becomeBroker, stack.top(), CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD,
                          &start, &process);
  const int cloneError = errno;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return failed(cloneError);
  Broker broker;
  broker.process.reset(process);
  if (start.failure != 0) {
    // It has ended, or is ending: its last act was the write above.
    int status = 0;
    endedBy(broker.process.get(), monotonicMs() + kBrokerKillWaitMs, status);
    return failed(start.failure > 0 ? start.failure : ENOEXEC);
  }
  broker.pid = pid;
  broker.socket = std::move(hostEnd);
  broker.starter = getpid();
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

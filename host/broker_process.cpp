#include "host/broker_process.h"

#include "common/pipes.h"
#include "common/signal_defaults.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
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

bool reaped(pid_t pid, int& status) {
  for (;;) {
    const pid_t result = waitpid(pid, &status, WNOHANG);
    if (result == pid) return true;
    if (result == 0) return false;
    if (errno != EINTR) return false;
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

}  // namespace

Broker brokerStarted(const char* path) {
  auto [hostEnd, brokerEnd] = madeSocketPair();
  if (!hostEnd.valid() || !aboveStandard(brokerEnd)) return {};
  SharedInt failure;
  if (failure.value == MAP_FAILED) return {};
  *failure.value = 0;

  // No handler of the host may run in the child before its dispositions are reset.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  // As vfork does, this thread resumes only once the child has executed the broker or has
  // ended; unlike vfork, the child has a memory of its own. So the exec is confirmed
  // without a pipe, which a child forked meanwhile by another thread of the host would hold
  // open for as long as it lives.
  const pid_t pid = static_cast<pid_t>(syscall(SYS_clone, CLONE_VFORK | SIGCHLD, 0, 0, 0, 0));
  if (pid == 0) becomeBroker(path, brokerEnd.get(), failure.value);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return {};
  if (*failure.value != 0) {
    // It has ended, or is ending: its last act was the write above.
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return {};
  }
  Broker broker;
  broker.pid = pid;
  broker.socket = std::move(hostEnd);
  return broker;
}

int brokerEnded(Broker& broker, int timeoutMs) {
  broker.socket.reset();
  if (broker.pid < 0) return -1;
  const pid_t pid = broker.pid;
  broker.pid = -1;
  int status = 0;
  UniqueFd exits(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  if (exits.valid()) {
    pollfd ended{exits.get(), POLLIN, 0};
    while (poll(&ended, 1, timeoutMs) < 0 && errno == EINTR) {
    }
  } else {
    // Without process descriptors: look every 5 ms.
    for (int waitedMs = 0; waitedMs < timeoutMs; waitedMs += 5) {
      if (reaped(pid, status)) return status;
      poll(nullptr, 0, 5);
    }
  }
  if (reaped(pid, status)) return status;
  kill(pid, SIGKILL);
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

}  // namespace ostrel::host

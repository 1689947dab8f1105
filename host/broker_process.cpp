#include "host/broker_process.h"

#include "common/pipes.h"
#include "common/signal_defaults.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

namespace ostrel::host {
namespace {

// Runs in the forked child: system calls only, as the host may have other threads. Both
// descriptors are above 2.
[[noreturn]] void becomeBroker(const char* path, int brokerEnd, int report) {
  bool ready = dup2(brokerEnd, 0) == 0;
  // Only the command socket and the report pipe, which closes itself at the exec.
  ready = ready && close_range(1, report - 1, 0) == 0;
  ready = ready && close_range(report + 1, ~0U, 0) == 0;
  if (ready && signalsAtDefault()) {
    char* const argv[] = {const_cast<char*>(path), nullptr};
    char* const envp[] = {nullptr};
    execve(path, argv, envp);
  }
  const int error = errno;
  [[maybe_unused]] const ssize_t ignored = write(report, &error, sizeof error);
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

}  // namespace

Broker brokerStarted(const char* path) {
  auto [hostEnd, brokerEnd] = madeSocketPair();
  auto [reportRead, reportWrite] = madePipe();
  if (!hostEnd.valid() || !reportRead.valid()) return {};
  if (!aboveStandard(brokerEnd) || !aboveStandard(reportWrite)) return {};

  // No handler of the host may run in the child before its dispositions are reset.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = fork();
  if (pid == 0) becomeBroker(path, brokerEnd.get(), reportWrite.get());
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return {};
  reportWrite.reset();
  brokerEnd.reset();

  // End of file: the exec happened. Anything else is the child's errno, and its end.
  int error = 0;
  ssize_t got = -1;
  do {
    got = read(reportRead.get(), &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  if (got != 0) {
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

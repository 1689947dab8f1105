#include "platform/spawn/spawn.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/pipes.h"
#include "common/signal_defaults.h"
#include "common/unique_fd.h"

// The child is held by tracing it across its exec: it asks to be killed should the parent
// die, asks to be traced, and executes; the kernel then sends a traced process SIGTRAP at
// the end of a successful exec, and its trace stop for that signal comes before the
// program's first instruction. Only the tracer can end that stop (or SIGKILL), unlike a
// plain SIGSTOP, which any process allowed to signal the child could undo with SIGCONT.

namespace ostrel::spawn {
namespace {

// Runs in the child: reports errno on the report pipe, then ends without running anything.
[[noreturn]] void failedStep(int report) {
  const int error = errno;
  [[maybe_unused]] const ssize_t ignored = write(report, &error, sizeof error);
  _exit(127);
}

// Runs in the child, which shares this process's memory until the exec: only system calls
// from here to the exec, and no return.
[[noreturn]] void becomeHeld(int executable, const char* name, const int (&streams)[3], int report,
                             pid_t parent) {
  int lifted[3];
  for (int i = 0; i < 3; ++i) {
    // Above 2 first, so that no dup2 below overwrites a source still to be moved.
    lifted[i] = fcntl(streams[i], F_DUPFD_CLOEXEC, 3);
    if (lifted[i] < 0) failedStep(report);
  }
  for (int i = 0; i < 3; ++i) {
    if (dup2(lifted[i], i) != i) failedStep(report);
  }
  // Everything above 2 closes at the exec, the report pipe and the executable included.
  if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) failedStep(report);
  if (!signalsAtDefault()) failedStep(report);
  if (setpgid(0, 0) != 0) failedStep(report);
  if (chdir("/") != 0) failedStep(report);
  // The child ends with its parent, held or released; a parent that died before this call
  // would never send the signal, so the parent must still be the one that forked. A tracer
  // that dies thus takes the child with it before it could run untraced.
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) failedStep(report);
  if (getppid() != parent) {
    errno = ESRCH;
    failedStep(report);
  }
  if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) failedStep(report);
  char* const argv[] = {const_cast<char*>(name), nullptr};
  char* const envp[] = {nullptr};
  execveat(executable, "", argv, envp, AT_EMPTY_PATH);
  failedStep(report);
}

// One state change of the child; false (with the child gone) when waiting fails.
bool waited(pid_t pid, int flags, int& status) {
  for (;;) {
    status = 0;
    const pid_t result = waitpid(pid, &status, flags);
    if (result == pid) return true;
    if (result < 0 && errno == EINTR) continue;
    return false;
  }
}

bool stoppedWith(int status, int signal) {
  return WIFSTOPPED(status) && WSTOPSIG(status) == signal;
}

// The child has ended already and been reaped.
bool ended(int status) { return WIFEXITED(status) || WIFSIGNALED(status); }

// Kills and reaps a child that is still ours, traced or not.
pid_t abandoned(pid_t pid) {
  kill(pid, SIGKILL);
  int status = 0;
  while (waited(pid, __WALL, status) && !ended(status)) {
  }
  return -1;
}

// The exec closed the report pipe (it is close-on-exec), so a child in its exec stop has
// left end of file there; anything else is a report of a failed step.
bool reportClosed(int report) {
  int error = 0;
  for (;;) {
    const ssize_t got = read(report, &error, sizeof error);
    if (got >= 0) return got == 0;
    if (errno != EINTR) return false;
  }
}

}  // namespace

pid_t spawnedSuspended(int executable, const char* name, int input, int output, int error) {
  Pipe report = madePipe(O_CLOEXEC | O_NONBLOCK);
  // The child's 0, 1 and 2 are overwritten before it reports; the caller holds them open.
  if (!report.write.valid() || report.write.get() < 3) return -1;
  const int streams[3] = {input, output, error};

  // The child borrows this process's memory until its exec, as posix_spawn's does: no copy
  // of the page tables, and this process waits meanwhile. The child makes system calls only
  // and never returns.
  const pid_t parent = getpid();
  const pid_t pid = vfork();
  if (pid < 0) return -1;
  if (pid == 0) becomeHeld(executable, name, streams, report.write.get(), parent);
  report.write.reset();

  // The exec's trace stop, or the end of a child whose step or exec failed (tracing refused
  // included). A failed wait means the child is no longer ours to signal.
  int status = 0;
  if (!waited(pid, __WALL, status) || ended(status)) return -1;
  // A SIGTRAP from elsewhere before the exec would stop the child too: only a closed report
  // pipe (it is close-on-exec) shows that the exec has happened.
  if (!stoppedWith(status, SIGTRAP) || !reportClosed(report.read.get())) return abandoned(pid);

  return pid;
}

bool resumed(pid_t pid) {
  if (kill(pid, SIGCONT) != 0) return false;
  return ptrace(PTRACE_DETACH, pid, nullptr, nullptr) == 0;
}

}  // namespace ostrel::spawn

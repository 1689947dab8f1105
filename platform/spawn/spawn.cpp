#include "platform/spawn/spawn.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/signal_defaults.h"
#include "common/unique_fd.h"

// The child is held by tracing it across its exec: it asks to be traced and stops itself
// before the exec, the parent arranges to be told of the exec and to have the child killed
// should the parent die, and the exec then ends in a trace stop that comes before the
// program's first instruction. Only the tracer can end that stop (or SIGKILL), unlike a
// plain SIGSTOP, which any process allowed to signal the child could undo with SIGCONT.

namespace ostrel::spawn {
namespace {

constexpr int kExecEvent = SIGTRAP | (PTRACE_EVENT_EXEC << 8);

// Runs in the child: reports errno on the report pipe, then ends without running anything.
[[noreturn]] void failedStep(int report) {
  const int error = errno;
  [[maybe_unused]] const ssize_t ignored = write(report, &error, sizeof error);
  _exit(127);
}

// Runs in the child. True when the parent still traces it: a tracer that died before it
// had set its options has detached the child, and such a child must not go on to the exec.
bool stillTraced() {
  const int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[4096];
  size_t length = 0;
  for (;;) {
    const ssize_t got = read(fd, text + length, sizeof text - 1 - length);
    if (got > 0 && (length += static_cast<size_t>(got)) < sizeof text - 1) continue;
    if (got < 0 && errno == EINTR) continue;
    break;
  }
  close(fd);
  text[length] = '\0';
  const char* field = strstr(text, "\nTracerPid:\t");
  if (field == nullptr) return false;
  field += strlen("\nTracerPid:\t");
  return *field >= '1' && *field <= '9';
}

// Runs in the forked child; only system calls from here to the exec.
[[noreturn]] void becomeHeld(const char* path, const int (&streams)[3], int report) {
  int lifted[3];
  for (int i = 0; i < 3; ++i) {
    // Above 2 first, so that no dup2 below overwrites a source still to be moved.
    lifted[i] = fcntl(streams[i], F_DUPFD_CLOEXEC, 3);
    if (lifted[i] < 0) failedStep(report);
  }
  for (int i = 0; i < 3; ++i) {
    if (dup2(lifted[i], i) != i) failedStep(report);
  }
  // Everything but 0, 1, 2 and the report pipe, which closes itself at the exec.
  if (report > 3 && close_range(3, report - 1, 0) != 0) failedStep(report);
  if (close_range(report + 1, ~0U, 0) != 0) failedStep(report);
  if (!signalsAtDefault()) failedStep(report);
  if (setpgid(0, 0) != 0) failedStep(report);
  if (chdir("/") != 0) failedStep(report);
  if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) failedStep(report);
  if (raise(SIGSTOP) != 0) failedStep(report);
  if (!stillTraced()) {
    errno = ECHILD;
    failedStep(report);
  }
  char* const argv[] = {const_cast<char*>(path), nullptr};
  char* const envp[] = {nullptr};
  execve(path, argv, envp);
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

bool stoppedWith(int status, int signal) { return WIFSTOPPED(status) && WSTOPSIG(status) == signal; }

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

pid_t spawnedSuspended(const char* path, int input, int output, int error) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
  UniqueFd reportRead(ends[0]);
  UniqueFd reportWrite(ends[1]);
  // The child's 0, 1 and 2 are overwritten before it reports; the caller holds them open.
  if (reportWrite.get() < 3) return -1;
  const int streams[3] = {input, output, error};

  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) becomeHeld(path, streams, reportWrite.get());
  reportWrite.reset();

  // A failed wait means the child is no longer ours to signal.
  int status = 0;
  // Stopped before the exec, or ended because a step failed (tracing refused included).
  if (!waited(pid, __WALL, status) || ended(status)) return -1;
  if (!stoppedWith(status, SIGSTOP)) return abandoned(pid);

  // From here on the child dies with this process; then it may go on to the exec.
  if (ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_EXITKILL | PTRACE_O_TRACEEXEC) != 0) {
    return abandoned(pid);
  }
  if (ptrace(PTRACE_CONT, pid, nullptr, nullptr) != 0) return abandoned(pid);
  // The exec stop, or the end of a child whose exec failed; any other stop (a signal from
  // elsewhere) is not waited out.
  if (!waited(pid, __WALL, status) || ended(status)) return -1;
  if (!WIFSTOPPED(status) || (status >> 8) != kExecEvent) return abandoned(pid);
  if (!reportClosed(reportRead.get())) return abandoned(pid);

  return pid;
}

bool resumed(pid_t pid) {
  if (kill(pid, SIGCONT) != 0) return false;
  return ptrace(PTRACE_DETACH, pid, nullptr, nullptr) == 0;
}

}  // namespace ostrel::spawn

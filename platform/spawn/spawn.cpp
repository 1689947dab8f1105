#include "platform/spawn/spawn.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/clock.h"
#include "common/descriptors.h"
#include "common/pipes.h"
#include "common/raw_syscall.h"
#include "common/signal_defaults.h"
#include "common/unique_fd.h"

// The child is held by tracing it across its exec: it asks to be traced and executes; the
// kernel then sends a traced process SIGTRAP at the end of a successful exec, and its trace
// stop for that signal comes before the program's first instruction. Only the tracer (or
// SIGKILL) can end that stop, unlike a plain SIGSTOP, which any process allowed to signal
// the child could undo with SIGCONT. A SIGTRAP sent from elsewhere before the exec would
// stop the child too: a report pipe that the exec closes tells the two apart. (Asking for
// the exec event instead would cost a stop and a wake-up more per launch.)
//
// The parent never waits inside a system call for the child (no vfork): its stops are read
// through a signalfd for SIGCHLD in one poll with the watched descriptor and the deadline. A signal
// from elsewhere that stops the child before its exec therefore costs one launch, not the parent.

namespace ostrel::spawn {
namespace {

constexpr int kChildFailed = 127;

// What the child needs, which it only reads, and the stack it runs on until its exec. It
// shares this process's memory without borrowing its thread: the broker runs on meanwhile,
// and no page table is copied. One spawn at a time (one thread); a child left over from an
// earlier attempt was killed before this one began and runs no more of its code.
struct ChildStart {
  int executable;
  const char* name;
  int streams[3];
  pid_t parent;
  // -1 where close_range takes CLOSE_RANGE_CLOEXEC; before Linux 5.11, the highest
  // descriptor the parent held just before the clone.
  int highest;
};
ChildStart g_childStart;
alignas(64) char g_childStack[64 * 1024];

// Gone at once, through the kernel alone.
[[noreturn]] void childEnded() {
  for (;;)
    rawSyscall(SYS_exit_group, kChildFailed);
}

// Runs in the child on g_childStack, sharing this process's memory and, since clone was
// given no thread area of its own, even its thread's storage: the C library would take
// this thread's errno (and whatever else it keeps there) for the child's. So raw system
// calls only from here to the exec, which report a failure by their result alone; no
// memory written but its own stack; no return. Not instrumented, since a sanitizer's
// runtime would take the child for the thread it copies.
__attribute__((no_sanitize("address", "undefined"))) int becomeHeld(void*) {
  const ChildStart& start = g_childStart;
  long lifted[3];
  for (int i = 0; i < 3; ++i) {
    // Above 2 first, so that no move below overwrites a source still to be moved.
    lifted[i] = rawSyscall(SYS_fcntl, start.streams[i], F_DUPFD_CLOEXEC, 3);
    if (lifted[i] < 0) childEnded();
  }
  for (int i = 0; i < 3; ++i) {
    // dup3, since not every architecture has dup2; the two descriptors always differ here.
    if (rawSyscall(SYS_dup3, lifted[i], i, 0) != i) childEnded();
  }
  // Everything above 2 closes at the exec, the executable included. Without the flag, each
  // number up to the parent's highest: the child's table is a copy of the parent's, and
  // the descriptors made here since are close-on-exec already.
  if (start.highest < 0) {
    if (rawSyscall(SYS_close_range, 3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) childEnded();
  } else {
    for (long fd = 3; fd <= start.highest; ++fd) {
      const long marked = rawSyscall(SYS_fcntl, fd, F_SETFD, FD_CLOEXEC);
      if (marked != 0 && marked != -EBADF) childEnded();
    }
  }
  if (!signalsAtDefault()) childEnded();
  if (rawSyscall(SYS_setpgid, 0, 0) != 0) childEnded();
  if (rawSyscall(SYS_chdir, reinterpret_cast<long>("/")) != 0) childEnded();
  // The child ends with its parent, held or released; a parent that died before this call
  // would never send the signal, so the parent must still be the one that made it.
  if (rawSyscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL) != 0) childEnded();
  if (rawSyscall(SYS_getppid) != start.parent) childEnded();
  if (rawSyscall(SYS_ptrace, PTRACE_TRACEME, 0, 0, 0) != 0) childEnded();
  char* const argv[] = {const_cast<char*>(start.name), nullptr};
  char* const envp[] = {nullptr};
  rawSyscall(SYS_execveat, start.executable, reinterpret_cast<long>(""),
             reinterpret_cast<long>(argv), reinterpret_cast<long>(envp), AT_EMPTY_PATH);
  childEnded();
}

// SIGCHLD blocked and readable as a descriptor for as long as the object lives; the mask
// the caller had comes back after.
struct ChildSignals {
  ChildSignals() {
    sigset_t child;
    sigemptyset(&child);
    sigaddset(&child, SIGCHLD);
    blocked = sigprocmask(SIG_BLOCK, &child, &previous) == 0;
    if (blocked) events.reset(signalfd(-1, &child, SFD_CLOEXEC | SFD_NONBLOCK));
  }
  ~ChildSignals() {
    events.reset();
    if (blocked) sigprocmask(SIG_SETMASK, &previous, nullptr);
  }
  ChildSignals(const ChildSignals&) = delete;
  ChildSignals& operator=(const ChildSignals&) = delete;

  // Empties the descriptor; the waits themselves say what happened.
  void drained() const {
    signalfd_siginfo info;
    while (read(events.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    }
  }

  sigset_t previous{};
  bool blocked = false;
  UniqueFd events;
};

enum class Change { kStatus, kTimedOut, kHungUp, kLost };

// The child's next state change before `deadline`, while watching `watched` for a hang-up.
Change nextChange(pid_t pid, const ChildSignals& signals, int watched, long long deadline,
                  int& status) {
  for (;;) {
    status = 0;
    const pid_t changed = waitpid(pid, &status, WNOHANG | WUNTRACED | __WALL);
    if (changed == pid) return Change::kStatus;
    if (changed < 0 && errno != EINTR) return Change::kLost;
    const long long left = deadline - monotonicMs();
    if (left <= 0) return Change::kTimedOut;
    // Only a hang-up is asked for: a command waiting on the socket is not this call's.
    pollfd ready[2] = {{signals.events.get(), POLLIN, 0}, {watched, POLLRDHUP, 0}};
    const int count = poll(ready, watched < 0 ? 1 : 2, static_cast<int>(left));
    if (count < 0 && errno != EINTR) return Change::kLost;
    if (count > 0 && watched >= 0 && ready[1].revents != 0) return Change::kHungUp;
    signals.drained();
  }
}

// The exec closed the report pipe (it is close-on-exec, and the child held its only other
// write end), so a child stopped after its exec has left end of file there.
bool execDone(int report) {
  char byte = 0;
  for (;;) {
    const ssize_t got = read(report, &byte, 1);
    if (got >= 0) return got == 0;
    if (errno != EINTR) return false;
  }
}

bool ended(int status) { return WIFEXITED(status) || WIFSIGNALED(status); }

// -1 where close_range takes CLOSE_RANGE_CLOEXEC (Linux 5.11); the highest descriptor this
// process holds otherwise, or -2 where the table cannot be listed.
int highestForChild() {
  // A range past every descriptor: the kernel checks the flag and marks nothing.
  if (syscall(SYS_close_range, ~0U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return -1;
  const std::optional<std::vector<int>> open = listedDescriptors();
  if (!open) return -2;
  return open->empty() ? 2 : open->back();
}

}  // namespace

Spawn spawnedHeld(int executable, const char* name, int input, int output, int error, int watched) {
  Spawn spawn;
  const ChildSignals signals;
  Pipe report = madePipe(O_CLOEXEC | O_NONBLOCK);
  // The child's 0, 1 and 2 are overwritten before its exec: the report pipe must lie above.
  if (!signals.events.valid() || !report.write.valid() || report.write.get() < 3) return spawn;
  // Listed last: the caller has one thread, so nothing opens between here and the clone.
  const int highest = highestForChild();
  if (highest == -2) return spawn;
  g_childStart = {executable, name, {input, output, error}, getpid(), highest};
  int exits = -1;
  // A process of its own (SIGCHLD at its end, its own descriptors, signal actions and
  // working directory) sharing only memory until its exec.
  const pid_t pid = clone(becomeHeld, g_childStack + sizeof g_childStack,
                          CLONE_VM | CLONE_PIDFD | SIGCHLD, nullptr, &exits);
  if (pid < 0) return spawn;
  report.write.reset();
  spawn.pid = pid;
  spawn.exits.reset(exits);

  int status = 0;
  const Change change =
      nextChange(spawn.pid, signals, watched, monotonicMs() + kExecStopWaitMs, status);
  spawn.hungUp = change == Change::kHungUp;
  if (change == Change::kStatus && ended(status)) {
    // Reaped already: its process id is no longer this process's to signal.
    spawn.pid = -1;
    spawn.exits.reset();
    return spawn;
  }
  // The kernel's own SIGTRAP after the exec, and not one sent from elsewhere before it:
  // any other stop, or a SIGTRAP while the report pipe is still open, is no hold.
  spawn.held = change == Change::kStatus && WIFSTOPPED(status) && WSTOPSIG(status) == SIGTRAP &&
               execDone(report.read.get());
  return spawn;
}

pid_t spawnedSuspended(int executable, const char* name, int input, int output, int error) {
  Spawn spawn = spawnedHeld(executable, name, input, output, error, -1);
  if (spawn.held) return spawn.pid;
  if (spawn.pid > 0) endedAndReaped(spawn.pid, spawn.exits.get(), kExecStopWaitMs);
  return -1;
}

bool resumed(pid_t pid) {
  if (kill(pid, SIGCONT) != 0) return false;
  return ptrace(PTRACE_DETACH, pid, nullptr, nullptr) == 0;
}

bool endedAndReaped(pid_t pid, int exits, int waitMs) {
  kill(-pid, SIGKILL);
  kill(pid, SIGKILL);
  // The process descriptor turns readable once the child has ended, whoever may reap it.
  const long long deadline = monotonicMs() + waitMs;
  for (;;) {
    pollfd ended{exits, POLLIN, 0};
    const long long left = deadline - monotonicMs();
    const int count = poll(&ended, 1, left > 0 ? static_cast<int>(left) : 0);
    if (count > 0 || left <= 0 || (count < 0 && errno != EINTR)) break;
  }
  return reapedNow(pid);
}

bool reapedNow(pid_t pid) {
  for (;;) {
    int status = 0;
    const pid_t reaped = waitpid(pid, &status, WNOHANG | __WALL);
    if (reaped == pid) return true;
    if (reaped < 0 && errno == EINTR) continue;
    // 0: ended, but its exit still belongs to another tracer (or it has not ended yet).
    return reaped < 0;
  }
}

}  // namespace ostrel::spawn

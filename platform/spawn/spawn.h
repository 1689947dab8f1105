// A child that exists but has not yet run a single instruction of the program it is to
// become, so that the running image can be examined before it is allowed to go on; and the
// bounded end of such a child.
#pragma once

#include <sys/types.h>

#include "common/unique_fd.h"

namespace ostrel::spawn {

// The longest a spawn waits for its child to reach the end of its exec. A child that takes
// longer (a stop it did not ask for, a system too loaded to run it) is not started.
constexpr int kExecStopWaitMs = 3000;

// What a held spawn came to.
struct Spawn {
  // The child (1 or more) whenever one exists; -1 when none (never made, or already ended
  // and reaped). Unless `held`, it must be ended with endedAndReaped: it has run no
  // instruction of the program but still exists.
  pid_t pid = -1;
  // Its process descriptor: readable once it has ended.
  UniqueFd exits;
  // Stopped at the end of its exec, before the program's first instruction.
  bool held = false;
  // The descriptor to watch reported its peer gone before that.
  bool hungUp = false;
};

// Starts the program open as `executable` (the descriptor itself is executed, not a path;
// an ELF file, since an interpreter could not reopen it) with `input`, `output` and `error`
// as its descriptors 0, 1 and 2 and no other descriptor, an empty environment, `name` as
// its only argument, "/" as its working directory, an empty signal mask, every signal at
// its default action, as the leader of a new process group, and killed (SIGKILL) when the
// calling process dies, also after `resumed`.
//
// The calling process keeps running while the child gets there: it waits at most
// kExecStopWaitMs, and gives up at once when `watched` (if not -1) reports its peer gone
// (a hang-up on a socket or pipe; data waiting there is left alone). The child is held when
// its first stop is the trace stop for the SIGTRAP that ends its exec, before the program's
// first instruction. Signals from elsewhere, SIGCONT included, do not release it; it dies
// if the calling process dies. Any other stop first (a signal from elsewhere before the
// exec), an end, or no stop in time means no hold. The caller either lets a held child go
// with `resumed` or ends it. The caller must have one thread only and must not ignore
// SIGCHLD; SIGCHLD is blocked while the call runs.
Spawn spawnedHeld(int executable, const char* name, int input, int output, int error, int watched);

// spawnedHeld with nothing to watch, for callers that wait for the child alone: the held
// child's process id, or -1 with the child (if any) ended and reaped.
pid_t spawnedSuspended(int executable, const char* name, int input, int output, int error);

// Sends the held child SIGCONT and releases it to run. False when either fails; the
// child must then be ended.
bool resumed(pid_t pid);

// Sends SIGKILL to the group the child leads and to the child, then reaps it if it ends
// within `waitMs` and no other tracer holds its exit (a process of the same user may have
// attached to it). True when reaped; otherwise the child stays a child of this process,
// killed, to be reaped later with reapedNow. `exits` is its process descriptor.
bool endedAndReaped(pid_t pid, int exits, int waitMs);

// One attempt to reap a child that has ended, without waiting. True when it has been
// reaped (or is no longer this process's to reap).
bool reapedNow(pid_t pid);

}  // namespace ostrel::spawn

// The one relay the broker supervises, and the killed ones it could not reap yet. Every
// call returns within a bound, whatever the child or a tracer attached to it does.
#pragma once

#include <sys/types.h>

#include "common/unique_fd.h"

namespace ostrel::starter {

// How long a kill waits for the child to end before leaving its reaping for later.
constexpr int kKillReapWaitMs = 200;
// The longest "e" goes without looking at the child when nothing wakes it.
constexpr int kExitWaitMs = 50;
// Killed children whose exit another tracer still holds. A start is refused while the set
// is full, so that a child that will need a place there always finds one.
constexpr int kMaxUnreaped = 4;

// True while a child has been started and not yet reaped or killed.
bool childExists();

// The held child that a start has made, from now on the one supervised.
void childAdopted(pid_t pid, UniqueFd exits);

// The child's process id; -1 when there is none.
pid_t childId();

// Reaps the killed children that can be reaped now; true when there is room for one more.
bool roomForChild();

// The kill sequence: SIGKILL to the child's group and to the child, a reap within
// kKillReapWaitMs, and otherwise a place among the unreaped. The slot is empty afterwards.
void childKilled();

// What "e" came to.
struct ExitWait {
  enum Kind { kExited, kNoStatus, kCommandArrived, kPollFailed } kind = kNoStatus;
  int status = 0;  // with kExited
};

// The exit wait of "e" with a child: its exit status once it ends, or "no status" when it
// was ended by a signal, when waiting fails, or when it has ended but another tracer holds
// its exit (the child then waits among the unreaped); the slot is empty then. Stops at
// once, the child untouched, when a byte or the end of stream waits on `commands`, or when
// the poll fails.
ExitWait exitWaited(int commands);

}  // namespace ostrel::starter

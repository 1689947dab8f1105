// A child that exists but has not yet run a single instruction of the program it is to
// become, so that the running image can be examined before it is allowed to go on.
#pragma once

#include <sys/types.h>

namespace ostrel::spawn {

// Starts the program open as `executable` (the descriptor itself is executed, not a path;
// an ELF file, since an interpreter could not reopen it) with `input`, `output` and `error`
// as its descriptors 0, 1 and 2 and no other descriptor, an empty environment, `name` as
// its only argument, "/" as its working directory, an empty signal mask, every signal at
// its default action, as the leader of a new process group, and killed (SIGKILL) when the
// calling process dies, also after `resumed`.
//
// On success the result is the child's process id (1 or more): the program's image is in
// place and the child is held in a trace stop at the end of its exec, before the program's
// first instruction. Signals from elsewhere, SIGCONT included, do not release it; it dies
// if the calling process dies. The caller either lets it go with `resumed` or kills and
// reaps it (SIGKILL, then waitpid). On any failure (a step in the child, the exec, or
// tracing not permitted) the result is -1, the program has not run, and no child is left
// behind. The caller must not ignore SIGCHLD and must have one thread only.
pid_t spawnedSuspended(int executable, const char* name, int input, int output, int error);

// Sends the held child SIGCONT and releases it to run. False when either fails; the
// child must then be killed and reaped.
bool resumed(pid_t pid);

}  // namespace ostrel::spawn

// Starting and ending the launch broker from the host's side.
#pragma once

#include <sys/types.h>

#include "common/unique_fd.h"

namespace ostrel::host {

// How long brokerEnded waits, after its SIGKILL, for the broker's end.
constexpr int kBrokerKillWaitMs = 1000;

// A running broker and the host's end of its command socket.
struct Broker {
  // For reports and /proc alone. The kit never signals or waits by number: once the broker
  // has been reaped by anyone else, the number may be another process's.
  pid_t pid = -1;
  // The broker's process descriptor, held from its birth: every signal and the reaping go
  // through it.
  UniqueFd process;
  UniqueFd socket;
  // When none was started: the errno of the step that failed (the exec's, mostly).
  int error = 0;
  // The process that started the broker: the only one that may signal, wait for or end it.
  // A child forked from it holds copies of the descriptors above and nothing more.
  pid_t starter = -1;
};

// Starts the broker at `path` with an empty environment, the other end of a fresh stream
// socket pair as its descriptor 0 and no other descriptor, no signal blocked and every
// signal at its default action. An empty socket and process descriptor (pid -1) and the
// error when the pair or the process could not be made or the exec failed. Safe to call
// from a host with other threads: it returns once the new process has executed the broker
// or failed to, and waits for no descriptor that a child forked meanwhile by another thread
// could hold. A process of the host's user that stops the new process before its exec
// (SIGSTOP, or by tracing it) holds the call until it lets it go, as it would hold a
// posix_spawn.
Broker brokerStarted(const char* path);

// Closes the command socket, which tells the broker to kill any relay and exit, and reaps
// the broker through its process descriptor; kills it (through that descriptor too) when
// it has not ended within `timeoutMs`, and waits kBrokerKillWaitMs more. Returns within
// timeoutMs + kBrokerKillWaitMs. The broker's wait status, or -1 when it is not to be had:
// already reaped by someone else (the host ignores SIGCHLD or reaps with waitpid(-1)), or
// its exit still held by a tracer at the bound; the broker then stays a zombie child of
// the host until the tracer lets go, to be reaped by the host's own wait or by its end.
// Called in any process but the one that started the broker (a forked child), it only
// closes that process's copies of the descriptors, which leaves the broker to its starter,
// and returns -1 at once.
int brokerEnded(Broker& broker, int timeoutMs = 5000);

}  // namespace ostrel::host

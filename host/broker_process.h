// Starting and ending the launch broker from the host's side.
#pragma once

#include <sys/types.h>

#include "common/unique_fd.h"

namespace ostrel::host {

// A running broker and the host's end of its command socket.
struct Broker {
  pid_t pid = -1;
  UniqueFd socket;
};

// Starts the broker at `path` with an empty environment, the other end of a fresh stream
// socket pair as its descriptor 0 and no other descriptor, no signal blocked and every
// signal at its default action. An empty socket (pid -1) when the pair or the process
// could not be made or the exec failed. Safe to call from a host with other threads: it
// returns once the new process has executed the broker or failed to, and waits for no
// descriptor that a child forked meanwhile by another thread could hold.
Broker brokerStarted(const char* path);

// Closes the command socket, which tells the broker to kill any relay and exit, and reaps
// the broker, killing it after `timeoutMs`. The broker's wait status, or -1 when it could
// not be reaped.
int brokerEnded(Broker& broker, int timeoutMs = 5000);

}  // namespace ostrel::host

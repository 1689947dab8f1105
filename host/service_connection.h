// Connecting to the broker that the system runs as a service: one broker per connection,
// started by the service manager with the connection as its command socket.
#pragma once

#include "host/broker_process.h"
#include "ostrel/host.h"

namespace ostrel::host {

// How long a connection may wait for room in the service's queue.
constexpr int kServiceConnectMs = 5000;
// How long the broker of a new connection may take to answer its first command.
constexpr int kServiceAnswerMs = 5000;

struct ServiceConnection {
  Broker broker;  // the connection as its socket; no process: the service manager owns it
  ostrel_reason failure = OSTREL_OK;
};

// Connects to the service's socket at `path` (config::kServiceSocket when null) and makes
// sure a broker answers on it ("k", with no relay yet, is answered at once). The reasons of
// their own: OSTREL_NO_SERVICE (no socket there), OSTREL_SERVICE_REFUSED (nothing listens,
// its queue stayed full, or it closed the connection at once, as it does beyond its
// connection limits), OSTREL_SERVICE_DENIED (this user may not connect). Keeps
// startFailure() for the calling thread: "PATH: REASON". Returns within kServiceConnectMs +
// kServiceAnswerMs.
ServiceConnection serviceConnected(const char* path);

}  // namespace ostrel::host

// ostrel-host's words for the system's broker service: why a connection failed and what to
// do, and `--unix-socket PATH --check`.
#pragma once

#include "ostrel/host.h"

namespace ostrel::host {

// Two lines on standard error for an ostrel_connect that failed with `reason`: the path and
// the system's text (ostrel_start_failure), then the remedy.
void serviceFailureTold(ostrel_reason reason);

// What can be checked from the host's side, one line each on standard output: a broker
// answers on the socket at `path`, and starts a relay (which refuses an empty request before
// it goes anywhere); then the command that checks the service's side as it runs. 0 when
// both passed, 1 if not.
int serviceChecked(const char* path);

}  // namespace ostrel::host

// The broker's protocol in blocking form, for tests and benchmarks that drive a broker step
// by step: each call waits for its reply within a deadline. The kit itself has no blocking
// calls of its own beyond the C interface's loops over its exchange machine (host/exchange.h).
#pragma once

#include <span>

#include "host/broker_process.h"
#include "host/commands.h"
#include "host/exchange.h"

namespace ostrel::host {

// `ms` from now.
Deadline deadlineIn(int ms);

// The reply to "s" within `deadline`: OSTREL_NO_REPLY when nothing came in time (the reply
// may still come). A reply already there is taken whatever the time. The two-byte reply's
// form is the kit's own endReply (host/commands.h).
StartReply startReply(const Broker& broker, Deadline deadline);

// "s" and its reply.
StartReply relayStarted(const Broker& broker, Deadline deadline = deadlineIn(10000));

// "e" and its reply. A relay still running when `deadline` passes is killed with "k",
// whose one reply answers both and is waited for kGraceMs more; the result then carries
// OSTREL_TIMED_OUT, or the failure of that reply.
EndReply relayEnded(const Broker& broker, Deadline deadline);

// "k" and its reply.
EndReply relayKilled(const Broker& broker, Deadline deadline = deadlineIn(5000));

// One whole exchange through the kit's machine (host/exchange.h), waiting in poll:
// `timeoutMs` bounds it, kGraceMs more the kill; `cancel` (a descriptor, -1 for none)
// readable cancels it. The conversation is the call's own.
Exchange exchanged(const Broker& broker, std::span<const unsigned char> request,
                   int timeoutMs = 60000, int cancel = -1);

}  // namespace ostrel::host

// The broker's command protocol, from the host's side. One byte per command: "s" start the
// relay, "e" wait for it to end, "k" kill it; any other byte ends the broker. Replies are
// taken without blocking, as far as they have come; exchange.h orders them into a whole
// exchange. After any failure below the session is out of step: end the broker with
// brokerEnded.
#pragma once

#include <cstddef>

#include "common/unique_fd.h"
#include "host/broker_process.h"
#include "ostrel/host.h"

namespace ostrel::host {

// The moment on the monotonic clock (monotonicMs) by which a wait must be over. Computed
// once per call; every wait of the call takes its time left from it.
struct Deadline {
  long long at = 0;
};

// Milliseconds from `now` until `deadline`, 0 once it has passed; never more than INT_MAX.
int msLeft(Deadline deadline, long long now);

// The reply to "s".
struct StartReply {
  bool started = false;               // "S": the three ends below are now the host's
  bool refused = false;               // "N": nothing was started; the broker is ready for more
  UniqueFd input;                     // write end of the relay's standard input, or none
                                      // when the relay has already stopped reading
  UniqueFd output;                    // read end of its standard output
  UniqueFd error;                     // read end of its standard error
  ostrel_reason failure = OSTREL_OK;  // when neither: what went wrong
};

// The two-byte reply to "e" or "k".
struct EndReply {
  bool answered = false;  // "X" and a status, or "Z" 0x00
  bool exited = false;    // "X": the relay exited with `status`
  int status = -1;
  ostrel_reason failure = OSTREL_OK;  // when the reply is missing or malformed
};

// A two-byte reply as far as it has come.
struct PartReply {
  unsigned char bytes[2] = {0, 0};
  std::size_t have = 0;
};

// Writes one command byte without waiting. False when the broker is gone or has left
// commands unread until the socket is full.
bool commandSent(const Broker& broker, unsigned char command);

// The reply to "s" when it is there, without waiting: every descriptor that comes with it
// is owned at once, and the three ends are taken only when they are what they must be
// (OSTREL_BAD_DESCRIPTOR otherwise), each through an open file description of the host's
// own. OSTREL_IN_PROGRESS when nothing has come yet.
StartReply startReplyTaken(const Broker& broker);

// What has come of a two-byte reply, added to `part`, without waiting; the reply once
// whole (`part` is then empty again), OSTREL_IN_PROGRESS before that.
EndReply endReplyTaken(const Broker& broker, PartReply& part);

// A two-byte reply within `deadline`, waiting in poll: OSTREL_NO_REPLY when nothing came in
// time (the reply may still come); half a reply and no more in time is
// OSTREL_MALFORMED_REPLY. A reply already there is taken whatever the time. For the one
// round trip outside an exchange: a connection's first "k" (service_connection.h).
EndReply endReply(const Broker& broker, Deadline deadline);

}  // namespace ostrel::host

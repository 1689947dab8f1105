// The broker's command protocol, from the host's side. One byte per command: "s" start the
// relay, "e" wait for it to end, "k" kill it; any other byte ends the broker. After any
// failure below other than OSTREL_CANCELLED the session is out of step: end the broker with
// brokerEnded.
#pragma once

#include "common/unique_fd.h"
#include "host/broker_process.h"
#include "ostrel/host.h"

namespace ostrel::host {

// How long a wait for the broker may last: until `deadline` (monotonicMs), and no longer
// than until `cancel` (a descriptor, -1 for none) turns readable. A reply already there is
// taken whatever the time.
struct Until {
  long long deadline = 0;
  int cancel = -1;
};

// Until `ms` from now, with nothing to cancel the wait.
Until within(int ms);

// The reply to "s".
struct StartReply {
  bool started = false;               // "S": the three ends below are now the host's
  bool refused = false;               // "N": nothing was started; the broker is ready for more
  UniqueFd input;                     // write end of the relay's standard input, non-blocking
  UniqueFd output;                    // read end of its standard output, non-blocking
  UniqueFd error;                     // read end of its standard error, non-blocking
  ostrel_reason failure = OSTREL_OK;  // when neither: what went wrong
};

// The two-byte reply to "e" or "k".
struct EndReply {
  bool answered = false;  // "X" and a status, or "Z" 0x00
  bool exited = false;    // "X": the relay exited with `status`
  int status = -1;
  ostrel_reason failure = OSTREL_OK;  // when the reply is missing or malformed
};

// Writes one command byte without waiting. False when the broker is gone or has left
// commands unread until the socket is full.
bool commandSent(const Broker& broker, unsigned char command);

// Receives the reply to "s", owning every descriptor that comes with it, and takes the
// three ends only when they are what they must be (OSTREL_BAD_DESCRIPTOR otherwise).
// OSTREL_NO_REPLY when `until` passes, OSTREL_CANCELLED when it is cancelled first; in both
// cases nothing has been read and the reply may still come.
StartReply startReply(const Broker& broker, Until until);
StartReply startReply(const Broker& broker, int timeoutMs);

// Receives a two-byte reply, with the failures of startReply; half a reply and no more in
// time is OSTREL_MALFORMED_REPLY.
EndReply endReply(const Broker& broker, Until until);
EndReply endReply(const Broker& broker, int timeoutMs);

// "s" and its reply.
StartReply relayStarted(const Broker& broker, Until until);
StartReply relayStarted(const Broker& broker, int timeoutMs = 10000);

// "e" and its reply. A relay still running when `until` passes or is cancelled is killed
// with "k", whose one reply answers both and is waited for within ending(); the result then
// carries OSTREL_TIMED_OUT or OSTREL_CANCELLED, or the failure of that reply.
EndReply relayEnded(const Broker& broker, Until until);
EndReply relayEnded(const Broker& broker, int timeoutMs);

// "k" and its reply.
EndReply relayKilled(const Broker& broker, Until until);
EndReply relayKilled(const Broker& broker, int timeoutMs = 5000);

// What is left to end a relay once its exchange is over: one second from now.
Until ending();

}  // namespace ostrel::host

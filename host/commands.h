// The broker's command protocol, from the host's side. One byte per command: "s" start the
// relay, "e" wait for it to end, "k" kill it; any other byte ends the broker. After any
// failure below the session is out of step: end the broker with brokerEnded.
#pragma once

#include "common/unique_fd.h"
#include "host/broker_process.h"
#include "ostrel/host.h"

namespace ostrel::host {

// The reply to "s".
struct StartReply {
  bool started = false;               // "S": the three ends below are now the host's
  bool refused = false;               // "N": nothing was started; the broker is ready for more
  UniqueFd input;                     // write end of the relay's standard input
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

// Writes one command byte. False when the broker is gone.
bool commandSent(const Broker& broker, unsigned char command);

// Receives the reply to "s" within `timeoutMs`, owning every descriptor that comes with it.
StartReply startReply(const Broker& broker, int timeoutMs);

// Receives a two-byte reply within `timeoutMs`.
EndReply endReply(const Broker& broker, int timeoutMs);

// "s" and its reply.
StartReply relayStarted(const Broker& broker, int timeoutMs = 10000);

// "e" and its reply. A relay still running after `timeoutMs` is killed with "k", whose one
// reply answers both; the result then carries OSTREL_TIMED_OUT, or the failure of that reply.
EndReply relayEnded(const Broker& broker, int timeoutMs);

// "k" and its reply.
EndReply relayKilled(const Broker& broker, int timeoutMs = 5000);

}  // namespace ostrel::host

// One whole request/answer exchange through a running broker.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "host/broker_process.h"
#include "host/commands.h"

namespace ostrel::host {

struct Exchange {
  bool refused = false;               // the broker answered "s" with "N"
  std::vector<unsigned char> answer;  // what the relay wrote to its standard output
  std::string statusLine;             // what it wrote to its standard error
  EndReply end;                       // how it ended ("X" and its exit status, or "Z")
  ostrel_reason failure = OSTREL_OK;  // why the exchange was not carried out whole
};

// "s"; the request written to the relay's standard input, which is then closed; both of
// its outputs read to their end; "e". One deadline, `timeoutMs` from the call, bounds every
// wait, the broker's replies included. A relay still running then is killed
// (OSTREL_TIMED_OUT), as it is at once when `cancel` (a descriptor, -1 for none) turns
// readable (OSTREL_CANCELLED); the kill and any reply still due take at most one second
// more. A relay that ends by a signal gives OSTREL_NO_EXIT_STATUS; a failed reply to the
// "k" of a kill is reported over the reason for killing. Needs no particular SIGPIPE
// disposition: a relay that stops reading early is a failure to write, not a signal.
Exchange exchanged(const Broker& broker, std::span<const unsigned char> request,
                   int timeoutMs = 60000, int cancel = -1);

}  // namespace ostrel::host

// One whole request/answer exchange through a running broker, as a machine that never
// blocks: begun, then proceeded whenever one of its descriptors is ready or its time left
// has run out. The blocking forms are loops over it.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "host/broker_process.h"
#include "host/commands.h"

namespace ostrel::host {

// The conversation with one broker across exchanges: the replies it still owes, in the
// order of their commands ('s', 'e', 'k'), and a two-byte reply as far as it has come. An
// exchange that is cancelled before its replies are in leaves them owed; the next one takes
// them, within its own deadline, before its first command.
struct Conversation {
  std::string owed;
  PartReply part;
  // A "Z" 0x00 was taken as the one reply to an "e" and the "k" after it; it may have been
  // the "e"'s own (the relay ended by a signal just then), and the "k"'s then still comes.
  // The reply to the next "s" tells: a "Z" 0x00 before it is that one.
  bool killReplyMayFollow = false;
  bool outOfStep = false;  // a reply failed or never came: only ending the broker helps
};

struct Exchange {
  bool refused = false;               // the broker answered "s" with "N"
  std::vector<unsigned char> answer;  // what the relay wrote to its standard output
  std::string statusLine;             // what it wrote to its standard error
  EndReply end;                       // how it ended ("X" and its exit status, or "Z")
  ostrel_reason failure = OSTREL_OK;  // why the exchange was not carried out whole
};

enum class Phase { kCatchingUp, kStarting, kRelaying, kExiting, kKilling, kOver };

// The descriptors a run may have in its loop, each with what it waits for there.
enum Watched { kSocket, kCancel, kInput, kOutput, kError, kWatchedCount };

struct ExchangeRun {
  const Broker* broker = nullptr;
  Conversation* conversation = nullptr;
  int loop = -1;          // the epoll descriptor its descriptors are watched in
  int cancel = -1;        // turns readable when the run may have been cancelled; -1 for none
  bool killOnly = false;  // "k" alone, after any replies owed
  std::vector<unsigned char> request;
  std::size_t offered = 0;
  Deadline deadline;
  bool ending = false;  // the deadline passed, the run was cancelled or has to go
  Deadline endingDeadline;
  ostrel_reason why = OSTREL_OK;  // what ended it
  Phase phase = Phase::kOver;
  UniqueFd input, output, error;
  unsigned watching[kWatchedCount] = {};  // epoll events each descriptor is registered for
  int watchedFd[kWatchedCount] = {-1, -1, -1, -1, -1};
  Exchange result;
};

// Starts a run in `run` (which must be over): the request copied, one deadline `timeoutMs`
// from now, the first command sent unless replies are still owed. `broker`, `conversation`
// and `loop` must outlive it. Over at once (phase kOver, result.failure set) when that
// failed or the conversation is out of step (OSTREL_OUT_OF_STEP).
void exchangeBegun(ExchangeRun& run, const Broker& broker, Conversation& conversation,
                   std::span<const unsigned char> request, int timeoutMs, int loop, int cancel);

// The same for "k" alone, with `timeoutMs` for its reply and any still owed before it.
void killBegun(ExchangeRun& run, const Broker& broker, Conversation& conversation, int timeoutMs,
               int loop);

// Does whatever is ready without blocking. `cancelled`: the run is to end, its relay killed
// (OSTREL_CANCELLED). Once the deadline passes a relay still running is killed
// (OSTREL_TIMED_OUT). From the first of the two, what is still due (replies, and the one
// to the "k" of the kill) has one second more and no more; replies still owed at its end
// are OSTREL_NO_REPLY, except after a cancel: they stay owed and the result is
// OSTREL_CANCELLED. A relay that ends by a signal gives OSTREL_NO_EXIT_STATUS; a failed
// reply to the "k" of a kill is reported over the reason for killing. Needs no particular
// SIGPIPE disposition.
void exchangeProceeded(ExchangeRun& run, bool cancelled);

// Something went wrong with the wait itself: the relay is killed (OSTREL_WAIT_FAILED).
void exchangeWaitFailed(ExchangeRun& run);

// Milliseconds until the run's present deadline, 0 when it has passed; -1 once it is over.
int exchangeTimeLeft(const ExchangeRun& run);

// "s"; the request written to the relay's standard input, which is then closed; both of
// its outputs read to their end; "e". The run above from start to end, waiting in poll:
// `timeoutMs` bounds it, one second more the kill; `cancel` (a descriptor, -1 for none)
// readable cancels it. The conversation is the call's own: replies a cancel leaves owed are
// not carried to a later call (the C interface keeps them with its handle).
Exchange exchanged(const Broker& broker, std::span<const unsigned char> request,
                   int timeoutMs = 60000, int cancel = -1);

}  // namespace ostrel::host

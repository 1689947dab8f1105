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

// Where a run stands. Every change of phase goes through one function (exchange.cpp), and
// the table at the top of exchange.cpp says what each reply does in each phase.
enum class Phase {
  kCatchingUp,  // replies owed from before are taken before the run's first command
  kStarting,    // "s" sent, its reply awaited
  kRelaying,    // the relay runs: the request written, its outputs read
  kExiting,     // both outputs ended, "e" sent
  kKilling,     // "k" sent for a kill alone
  kEnding,      // the deadline passed, a cancel came or the relay has to go: a relay started
                // is killed, and what is still due has the grace second and no more
  kOver,
};

// What is still due once the deadline passed or a cancel came (replies, and the one to the
// "k" of the kill) has this much more time, counted from the first of the two, and no more.
inline constexpr int kGraceMs = 1000;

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
  Deadline graceDeadline;         // in kEnding: when what is still due is given up
  ostrel_reason why = OSTREL_OK;  // in kEnding: what ended the run
  // How many of the conversation's owed replies, from its first, were owed before this run
  // began: they are not this run's, and tell nothing about how its relay ended.
  std::size_t inherited = 0;
  Phase phase = Phase::kOver;
  UniqueFd input, output, error;
  unsigned watching[kWatchedCount] = {};  // epoll events each descriptor is registered for
  int watchedFd[kWatchedCount] = {-1, -1, -1, -1, -1};
  Exchange result;
};

// Every call below takes `now`, the present moment on the monotonic clock (monotonicMs):
// the machine reads no clock of its own.

// Starts a run in `run` (which must be over): the request copied, one deadline `timeoutMs`
// from `now`, the first command sent unless replies are still owed. `broker`,
// `conversation` and `loop` must outlive it. Over at once (phase kOver, result.failure set)
// when that failed or the conversation is out of step (OSTREL_OUT_OF_STEP).
void exchangeBegun(ExchangeRun& run, const Broker& broker, Conversation& conversation,
                   std::span<const unsigned char> request, int timeoutMs, int loop, int cancel,
                   long long now);

// The same for "k" alone, with `timeoutMs` for its reply and any still owed before it.
void killBegun(ExchangeRun& run, const Broker& broker, Conversation& conversation, int timeoutMs,
               int loop, long long now);

// Does whatever is ready without blocking. `cancelled`: the run is to end, its relay killed
// (OSTREL_CANCELLED). Once the deadline passes a relay still running is killed
// (OSTREL_TIMED_OUT). From the first of the two, what is still due has kGraceMs more;
// replies still owed at its end are OSTREL_NO_REPLY, except after a cancel: they stay owed
// and the result is OSTREL_CANCELLED. A relay that ends by a signal gives
// OSTREL_NO_EXIT_STATUS; a failed reply to the "k" of a kill is reported over the reason
// for killing. Needs no particular SIGPIPE disposition.
void exchangeProceeded(ExchangeRun& run, bool cancelled, long long now);

// Something went wrong with the wait itself: the relay is killed (OSTREL_WAIT_FAILED).
void exchangeWaitFailed(ExchangeRun& run, long long now);

// The run given up half way (memory ran out): over, its descriptors closed and out of the
// loop, the conversation out of step; the result says OSTREL_OUT_OF_MEMORY.
void exchangeAbandoned(ExchangeRun& run);

// The run's present deadline, on the clock of `now` (the grace deadline in kEnding); -1 once
// it is over.
long long exchangeDeadline(const ExchangeRun& run);

// Milliseconds from `now` until the run's present deadline, 0 when it has passed; -1 once
// it is over.
int exchangeTimeLeft(const ExchangeRun& run, long long now);

}  // namespace ostrel::host

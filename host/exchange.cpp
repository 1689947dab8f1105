#include "host/exchange.h"

// The machine, phase by reply. Replies come in the order of their commands (the
// conversation's `owed`); a reply owed from before the run (`inherited`) is taken like the
// rest but is not the run's own. "-": cannot be owed in that phase.
//
//   phase       | "S" to s       | "N" to s     | "X" n to e     | "Z" 0 to e     | "Z" 0 to k
//   ------------+----------------+--------------+----------------+----------------+------------
//   kCatchingUp | not ours: "k"  | not ours     | not ours       | not ours (1)   | not ours
//   kStarting   | -> kRelaying   | -> kOver     | -              | -              | -
//               |                |   REFUSED    |                |                |
//   kRelaying   | -              | -            | -              | -              | -
//   kExiting    | -              | -            | end; -> kOver  | end (1);       | -
//               |                |              |   OK           |   -> kOver     |
//               |                |              |                |   NO_EXIT_...  |
//   kKilling    | -              | -            | -              | -              | end; -> kOver
//               |                |              |                |                |   OK
//   kEnding     | too late: "k"  | nothing was  | end            | end (1)        | end, unless
//               |                |   started    |                |                |   "X" came
//
// (1) With a "k" owed right after the "e", the "Z" 0x00 answers both (the kill came first);
// it may also have been the "e"'s own, so a second one before the next "S" is taken then.
// "X" to a "k" is OSTREL_MALFORMED_REPLY; any reply that fails ends the run with its reason
// (the conversation out of step).
//
// With nothing owed: kCatchingUp sends the first command (-> kStarting, or kKilling for a
// kill alone); kKilling and kEnding are over (kEnding: OSTREL_OK when the relay's exit
// status came, else the reason it was ended for). kRelaying goes to kExiting ("e") once
// both outputs have ended. Events: the deadline -> kEnding TIMED_OUT (a kill alone: kOver
// NO_REPLY); a cancel -> kEnding CANCELLED; too much output -> kEnding TOO_MUCH_OUTPUT; a
// failed wait -> kEnding WAIT_FAILED; the grace second past in kEnding -> kOver, CANCELLED
// after a cancel (the replies stay owed) and NO_REPLY otherwise. Entering kEnding from
// kRelaying or kExiting sends "k".

#include <cerrno>
#include <csignal>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/epoll.h>
#include <unistd.h>

namespace ostrel::host {
namespace {

// More than any relay writes; a relay that goes beyond is not a relay.
constexpr std::size_t kOutputLimit = 64 * 1024;

// A write that reports a departed reader as EPIPE without raising SIGPIPE in the caller.
// The signal is taken back whenever the write raised it: a reader that leaves while part of
// the bytes went in raises it too, with the part written as the result.
ssize_t writtenQuietly(int fd, const unsigned char* bytes, std::size_t length) {
  sigset_t pipeOnly, previous, pending;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  sigpending(&pending);
  const bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous);
  const ssize_t result = write(fd, bytes, length);
  const int error = errno;
  sigpending(&pending);
  if (!alreadyPending && sigismember(&pending, SIGPIPE) == 1) {
    const timespec none{};
    while (sigtimedwait(&pipeOnly, nullptr, &none) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = error;
  return result;
}

// Failures after which replies may still be on their way, or a relay still held.
bool leavesOutOfStep(ostrel_reason reason) {
  switch (reason) {
    case OSTREL_BROKER_GONE:
    case OSTREL_NO_REPLY:
    case OSTREL_RECEIVE_FAILED:
    case OSTREL_TRUNCATED_CONTROL:
    case OSTREL_MALFORMED_REPLY:
    case OSTREL_BAD_DESCRIPTOR:
    case OSTREL_NO_DESCRIPTORS: return true;
    default: return false;
  }
}

void unwatched(ExchangeRun& run, Watched which) {
  if (run.watching[which] != 0) epoll_ctl(run.loop, EPOLL_CTL_DEL, run.watchedFd[which], nullptr);
  run.watching[which] = 0;
  run.watchedFd[which] = -1;
}

// Closes a pipe end, taken out of the loop first.
void closed(ExchangeRun& run, Watched which, UniqueFd& end) {
  unwatched(run, which);
  end.reset();
}

void moved(ExchangeRun& run, Phase next, long long now, ostrel_reason reason = OSTREL_OK);

void over(ExchangeRun& run, ostrel_reason failure) { moved(run, Phase::kOver, 0, failure); }

// Sends a command whose reply is then owed; false (and over) when the broker is gone.
bool commanded(ExchangeRun& run, unsigned char command) {
  if (!commandSent(*run.broker, command)) {
    over(run, OSTREL_BROKER_GONE);
    return false;
  }
  run.conversation->owed += static_cast<char>(command);
  return true;
}

// Every change of phase, with what entering the new one does. `reason`: why a run ends
// (kEnding) or its result (kOver).
void moved(ExchangeRun& run, Phase next, long long now, ostrel_reason reason) {
  const Phase from = run.phase;
  run.phase = next;
  switch (next) {
    case Phase::kCatchingUp: break;
    case Phase::kStarting: commanded(run, 's'); break;
    case Phase::kKilling: commanded(run, 'k'); break;
    case Phase::kRelaying:
      if (run.request.empty()) run.input.reset();
      break;
    case Phase::kExiting:
      closed(run, kInput, run.input);
      commanded(run, 'e');
      break;
    case Phase::kEnding:
      // The grace second runs from the deadline itself when that has passed.
      run.why = reason;
      run.graceDeadline = {(now < run.deadline.at ? now : run.deadline.at) + kGraceMs};
      unwatched(run, kCancel);
      closed(run, kInput, run.input);
      closed(run, kOutput, run.output);
      closed(run, kError, run.error);
      // A running relay is killed; in kExiting one reply then answers the "k" and the "e",
      // unless the exit status came first. One that starts later is killed as its "S" comes.
      if (from == Phase::kRelaying || from == Phase::kExiting) commanded(run, 'k');
      break;
    case Phase::kOver:
      run.result.failure = reason;
      closed(run, kInput, run.input);
      closed(run, kOutput, run.output);
      closed(run, kError, run.error);
      unwatched(run, kSocket);
      unwatched(run, kCancel);
      if (leavesOutOfStep(reason)) run.conversation->outOfStep = true;
      break;
  }
}

// The run has to end for `why` (the deadline, a cancel, too much output, a failed wait);
// nothing more to do when it already ends.
void endingBegun(ExchangeRun& run, ostrel_reason why, long long now) {
  switch (run.phase) {
    case Phase::kCatchingUp:
    case Phase::kStarting:
    case Phase::kRelaying:
    case Phase::kExiting: moved(run, Phase::kEnding, now, why); break;
    case Phase::kKilling:
    case Phase::kEnding:
    case Phase::kOver: break;
  }
}

// The next step once nothing is owed; false when there is none.
bool advanced(ExchangeRun& run, long long now) {
  switch (run.phase) {
    case Phase::kCatchingUp:
      moved(run, run.killOnly ? Phase::kKilling : Phase::kStarting, now);
      return true;
    case Phase::kKilling: over(run, OSTREL_OK); return true;
    case Phase::kEnding:
      // A relay that exited before the kill reached it has told how it ended.
      over(run, run.result.end.exited ? OSTREL_OK : run.why);
      return true;
    case Phase::kStarting:
    case Phase::kRelaying:
    case Phase::kExiting:
    case Phase::kOver: return false;
  }
  return false;
}

// The first owed reply has been taken; true when it was the run's own.
bool replyTaken(ExchangeRun& run) {
  run.conversation->owed.erase(0, 1);
  if (run.inherited == 0) return true;
  --run.inherited;
  return false;
}

// A "Z" 0x00 left from an "e" and a "k" before the reply to "s": taken when it is there.
// Nothing is consumed before its second byte; the first byte of any other reply ends the
// doubt.
enum class Leftover { kNone, kTaken, kNotYet };
Leftover leftoverTaken(ExchangeRun& run) {
  Conversation& conversation = *run.conversation;
  if (!conversation.killReplyMayFollow) return Leftover::kNone;
  unsigned char bytes[2] = {0, 0};
  const ssize_t seen = recv(run.broker->socket.get(), bytes, sizeof bytes, MSG_PEEK | MSG_DONTWAIT);
  if (seen < 0 && (errno == EAGAIN || errno == EINTR)) return Leftover::kNotYet;
  if (seen >= 1 && bytes[0] == 'Z' && seen < 2) return Leftover::kNotYet;
  conversation.killReplyMayFollow = false;
  if (seen != 2 || bytes[0] != 'Z' || bytes[1] != 0) return Leftover::kNone;
  PartReply part;
  endReplyTaken(*run.broker, part);  // the two bytes just seen
  return Leftover::kTaken;
}

// The reply to "s", when it is there.
bool startTaken(ExchangeRun& run, long long now) {
  const Leftover leftover = leftoverTaken(run);
  if (leftover != Leftover::kNone) return leftover == Leftover::kTaken;
  StartReply reply = startReplyTaken(*run.broker);
  if (reply.failure == OSTREL_IN_PROGRESS) return false;
  replyTaken(run);
  if (reply.failure != OSTREL_OK) {
    over(run, reply.failure);
  } else if (run.phase != Phase::kStarting) {
    // Too late, or owed from a cancelled exchange: a relay started goes at once.
    if (!reply.refused) commanded(run, 'k');
  } else if (reply.refused) {
    run.result.refused = true;
    over(run, OSTREL_REFUSED);
  } else {
    run.input = std::move(reply.input);
    run.output = std::move(reply.output);
    run.error = std::move(reply.error);
    moved(run, Phase::kRelaying, now);
  }
  return true;
}

// A two-byte reply, when it is there.
bool endTaken(ExchangeRun& run) {
  std::string& owed = run.conversation->owed;
  const EndReply reply = endReplyTaken(*run.broker, run.conversation->part);
  if (reply.failure == OSTREL_IN_PROGRESS) return false;
  if (reply.failure != OSTREL_OK) {
    over(run, reply.failure);
    return true;
  }
  const bool forExit = owed[0] == 'e';
  if (!forExit && reply.exited) {
    over(run, OSTREL_MALFORMED_REPLY);  // "k" is answered "Z" 0x00 alone
    return true;
  }
  const bool ours = replyTaken(run);
  // "Z" while a "k" followed the "e": the kill came first and its one reply answers both.
  if (forExit && !reply.exited && !owed.empty() && owed[0] == 'k') {
    replyTaken(run);
    run.conversation->killReplyMayFollow = true;
  }
  if (!ours) return true;
  // The kill's reply tells how this run's relay ended, unless its exit status came first.
  if (forExit || !run.result.end.exited) run.result.end = reply;
  if (forExit && run.phase == Phase::kExiting && owed.empty())
    over(run, reply.exited ? OSTREL_OK : OSTREL_NO_EXIT_STATUS);
  return true;
}

// Appends what is there; false at end of input or on an error.
template <typename Sink>
bool drained(int fd, Sink& sink, bool& progressed) {
  char buffer[4096];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got > 0) {
      sink.insert(sink.end(), buffer, buffer + got);
      progressed = true;
      if (got < static_cast<ssize_t>(sizeof buffer)) return true;
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == EAGAIN) return true;
    progressed = true;
    return false;
  }
}

// The request written and the outputs read as far as they are ready; "e" once both
// outputs have ended.
bool relayed(ExchangeRun& run, long long now) {
  bool progressed = false;
  while (run.input.valid()) {
    const std::size_t offered = run.offered;
    const ssize_t wrote =
        writtenQuietly(run.input.get(), run.request.data() + offered, run.request.size() - offered);
    if (wrote > 0) run.offered += static_cast<std::size_t>(wrote);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0 && errno == EAGAIN) break;
    progressed = true;
    // A relay that stopped reading has decided; its outputs tell what.
    if (wrote <= 0 || run.offered == run.request.size()) closed(run, kInput, run.input);
  }
  if (run.output.valid() && !drained(run.output.get(), run.result.answer, progressed))
    closed(run, kOutput, run.output);
  if (run.error.valid() && !drained(run.error.get(), run.result.statusLine, progressed))
    closed(run, kError, run.error);
  if (run.result.answer.size() + run.result.statusLine.size() > kOutputLimit) {
    endingBegun(run, OSTREL_TOO_MUCH_OUTPUT, now);
    return true;
  }
  if (!run.output.valid() && !run.error.valid()) {
    moved(run, Phase::kExiting, now);
    return true;
  }
  return progressed;
}

bool watchedAs(ExchangeRun& run, Watched which, int fd, unsigned events) {
  if (run.watchedFd[which] == fd && run.watching[which] == events) return true;
  if (run.watching[which] != 0 && run.watchedFd[which] != fd) unwatched(run, which);
  if (fd < 0 || events == 0) {
    unwatched(run, which);
    return true;
  }
  epoll_event event{};
  event.events = events;
  event.data.fd = fd;
  const int operation = run.watching[which] != 0 ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  if (epoll_ctl(run.loop, operation, fd, &event) != 0) return false;
  run.watching[which] = events;
  run.watchedFd[which] = fd;
  return true;
}

// The loop watches exactly what the run waits for now.
bool watchesSet(ExchangeRun& run) {
  constexpr unsigned kIn = EPOLLIN;
  const bool replyDue = !run.conversation->owed.empty();
  const bool cancellable = run.phase != Phase::kEnding && !run.killOnly && run.cancel >= 0;
  return watchedAs(run, kSocket, run.broker->socket.get(), replyDue ? kIn : 0) &&
         watchedAs(run, kCancel, run.cancel, cancellable ? kIn : 0) &&
         watchedAs(run, kInput, run.input.get(), EPOLLOUT) &&
         watchedAs(run, kOutput, run.output.get(), EPOLLIN) &&
         watchedAs(run, kError, run.error.get(), EPOLLIN);
}

void watchedOrOver(ExchangeRun& run) {
  if (run.phase != Phase::kOver && !watchesSet(run)) {
    over(run, OSTREL_WAIT_FAILED);
    run.conversation->outOfStep = true;
  }
}

void runBegun(ExchangeRun& run, const Broker& broker, Conversation& conversation, int timeoutMs,
              int loop, int cancel, long long now) {
  run.broker = &broker;
  run.conversation = &conversation;
  run.loop = loop;
  run.cancel = cancel;
  run.offered = 0;
  run.deadline = {now + timeoutMs};
  run.why = OSTREL_OK;
  run.inherited = conversation.owed.size();
  run.result = Exchange{};
  moved(run, Phase::kCatchingUp, now);
  if (conversation.outOfStep) {
    over(run, OSTREL_OUT_OF_STEP);
    return;
  }
  // Only the first command here: a result, even one already there, is for the first
  // proceed to give.
  if (conversation.owed.empty()) advanced(run, now);
  watchedOrOver(run);
}

}  // namespace

void exchangeBegun(ExchangeRun& run, const Broker& broker, Conversation& conversation,
                   std::span<const unsigned char> request, int timeoutMs, int loop, int cancel,
                   long long now) {
  run.killOnly = false;
  run.request.assign(request.begin(), request.end());
  runBegun(run, broker, conversation, timeoutMs, loop, cancel, now);
}

void killBegun(ExchangeRun& run, const Broker& broker, Conversation& conversation, int timeoutMs,
               int loop, long long now) {
  run.killOnly = true;
  run.request.clear();
  runBegun(run, broker, conversation, timeoutMs, loop, -1, now);
}

void exchangeProceeded(ExchangeRun& run, bool cancelled, long long now) {
  if (run.phase == Phase::kOver) return;
  if (cancelled && !run.killOnly) endingBegun(run, OSTREL_CANCELLED, now);
  for (bool progressed = true; progressed && run.phase != Phase::kOver;) {
    const std::string& owed = run.conversation->owed;
    if (!owed.empty()) {
      progressed = owed[0] == 's' ? startTaken(run, now) : endTaken(run);
    } else {
      progressed = advanced(run, now);
    }
    if (run.phase == Phase::kRelaying) progressed = relayed(run, now) || progressed;
  }
  if (run.phase == Phase::kOver) return;
  if (run.phase != Phase::kEnding && now >= run.deadline.at) {
    if (run.killOnly) return over(run, OSTREL_NO_REPLY);
    endingBegun(run, OSTREL_TIMED_OUT, now);
  }
  if (run.phase == Phase::kEnding && now >= run.graceDeadline.at) {
    // Only a cancel keeps replies owed for the next call; a broker this late otherwise is
    // one that does not answer.
    return over(run, run.why == OSTREL_CANCELLED ? OSTREL_CANCELLED : OSTREL_NO_REPLY);
  }
  watchedOrOver(run);
}

void exchangeWaitFailed(ExchangeRun& run, long long now) {
  if (run.phase == Phase::kOver) return;
  if (run.killOnly) return over(run, OSTREL_WAIT_FAILED);
  endingBegun(run, OSTREL_WAIT_FAILED, now);
}

void exchangeAbandoned(ExchangeRun& run) {
  if (run.phase != Phase::kOver) over(run, OSTREL_OUT_OF_MEMORY);
  run.result = Exchange{};
  run.result.failure = OSTREL_OUT_OF_MEMORY;
  if (run.conversation != nullptr) run.conversation->outOfStep = true;
}

long long exchangeDeadline(const ExchangeRun& run) {
  if (run.phase == Phase::kOver) return -1;
  return run.phase == Phase::kEnding ? run.graceDeadline.at : run.deadline.at;
}

int exchangeTimeLeft(const ExchangeRun& run, long long now) {
  if (run.phase == Phase::kOver) return -1;
  return msLeft({exchangeDeadline(run)}, now);
}

}  // namespace ostrel::host

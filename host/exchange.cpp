#include "host/exchange.h"

#include <cerrno>
#include <csignal>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/epoll.h>
#include <unistd.h>

#include "common/clock.h"

namespace ostrel::host {
namespace {

// More than any relay writes; a relay that goes beyond is not a relay.
constexpr std::size_t kOutputLimit = 64 * 1024;
// What is still due once the deadline passed or the cancel came.
constexpr int kEndingMs = 1000;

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

void over(ExchangeRun& run, ostrel_reason failure) {
  run.result.failure = failure;
  run.phase = Phase::kOver;
  closed(run, kInput, run.input);
  closed(run, kOutput, run.output);
  closed(run, kError, run.error);
  unwatched(run, kSocket);
  unwatched(run, kCancel);
  if (leavesOutOfStep(failure)) run.conversation->outOfStep = true;
}

// Sends a command whose reply is then owed; false (and over) when the broker is gone.
bool commanded(ExchangeRun& run, unsigned char command) {
  if (!commandSent(*run.broker, command)) {
    over(run, OSTREL_BROKER_GONE);
    return false;
  }
  run.conversation->owed += static_cast<char>(command);
  return true;
}

// The deadline passed, the run was cancelled, or the relay has to go for `why`: a relay
// running is killed now, one started later at once, and all that is still due has one
// second from here (from the deadline itself when it has passed).
void endingBegun(ExchangeRun& run, ostrel_reason why) {
  if (run.ending || run.phase == Phase::kOver) return;
  run.ending = true;
  run.why = why;
  const long long now = monotonicMs();
  run.endingDeadline = {(now < run.deadline.at ? now : run.deadline.at) + kEndingMs};
  unwatched(run, kCancel);
  if (run.phase == Phase::kRelaying) {
    closed(run, kInput, run.input);
    closed(run, kOutput, run.output);
    closed(run, kError, run.error);
    commanded(run, 'k');
  } else if (run.phase == Phase::kExiting) {
    commanded(run, 'k');  // one reply answers it and the "e", unless the status came first
  }
}

// The next command once nothing is owed; false when there is none.
bool advanced(ExchangeRun& run) {
  if (run.ending) {
    // A relay that exited before the kill reached it has told how it ended.
    over(run, run.result.end.exited ? OSTREL_OK : run.why);
    return true;
  }
  if (run.phase == Phase::kKilling) {
    over(run, OSTREL_OK);
    return true;
  }
  if (run.phase != Phase::kCatchingUp) return false;
  run.phase = run.killOnly ? Phase::kKilling : Phase::kStarting;
  commanded(run, run.killOnly ? 'k' : 's');
  return true;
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
bool startTaken(ExchangeRun& run) {
  const Leftover leftover = leftoverTaken(run);
  if (leftover != Leftover::kNone) return leftover == Leftover::kTaken;
  StartReply reply = startReplyTaken(*run.broker);
  if (reply.failure == OSTREL_IN_PROGRESS) return false;
  run.conversation->owed.erase(0, 1);
  if (reply.failure != OSTREL_OK) {
    over(run, reply.failure);
    return true;
  }
  const bool ours = run.phase == Phase::kStarting && !run.ending;
  if (reply.refused) {
    run.result.refused = ours;
    if (ours) over(run, OSTREL_REFUSED);
  } else if (ours) {
    run.phase = Phase::kRelaying;
    run.input = std::move(reply.input);
    run.output = std::move(reply.output);
    run.error = std::move(reply.error);
    if (run.request.empty()) run.input.reset();
  } else {
    // Too late, or owed from a cancelled exchange: the relay goes at once.
    commanded(run, 'k');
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
  owed.erase(0, 1);
  // The kill's reply tells how this run's relay ended, unless its exit status came first.
  if (!forExit && run.phase != Phase::kCatchingUp && !run.result.end.exited) run.result.end = reply;
  // "Z" while a "k" followed the "e": the kill came first and its one reply answers both.
  if (forExit && !reply.exited && !owed.empty() && owed[0] == 'k') {
    owed.erase(0, 1);
    run.conversation->killReplyMayFollow = true;
  }
  if (forExit && run.phase == Phase::kExiting) {
    run.result.end = reply;
    if (!run.ending && owed.empty()) over(run, reply.exited ? OSTREL_OK : OSTREL_NO_EXIT_STATUS);
  }
  return true;
}

// Appends what is there; false at end of input or on an error.
template <typename Sink>
bool drained(int fd, Sink& sink, bool& moved) {
  char buffer[4096];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got > 0) {
      sink.insert(sink.end(), buffer, buffer + got);
      moved = true;
      if (got < static_cast<ssize_t>(sizeof buffer)) return true;
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == EAGAIN) return true;
    moved = true;
    return false;
  }
}

// The request written and the outputs read as far as they are ready; "e" once both
// outputs have ended.
bool relayed(ExchangeRun& run) {
  bool moved = false;
  while (run.input.valid()) {
    const std::size_t offered = run.offered;
    const ssize_t wrote =
        writtenQuietly(run.input.get(), run.request.data() + offered, run.request.size() - offered);
    if (wrote > 0) run.offered += static_cast<std::size_t>(wrote);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0 && errno == EAGAIN) break;
    moved = true;
    // A relay that stopped reading has decided; its outputs tell what.
    if (wrote <= 0 || run.offered == run.request.size()) closed(run, kInput, run.input);
  }
  if (run.output.valid() && !drained(run.output.get(), run.result.answer, moved))
    closed(run, kOutput, run.output);
  if (run.error.valid() && !drained(run.error.get(), run.result.statusLine, moved))
    closed(run, kError, run.error);
  if (run.result.answer.size() + run.result.statusLine.size() > kOutputLimit) {
    endingBegun(run, OSTREL_TOO_MUCH_OUTPUT);
    return true;
  }
  if (!run.output.valid() && !run.error.valid()) {
    closed(run, kInput, run.input);
    run.phase = Phase::kExiting;
    commanded(run, 'e');
    return true;
  }
  return moved;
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
  const bool cancellable = !run.ending && !run.killOnly && run.cancel >= 0;
  return watchedAs(run, kSocket, run.broker->socket.get(), replyDue ? kIn : 0) &&
         watchedAs(run, kCancel, run.cancel, cancellable ? kIn : 0) &&
         watchedAs(run, kInput, run.input.get(), EPOLLOUT) &&
         watchedAs(run, kOutput, run.output.get(), EPOLLIN) &&
         watchedAs(run, kError, run.error.get(), EPOLLIN);
}

void runBegun(ExchangeRun& run, const Broker& broker, Conversation& conversation, int timeoutMs,
              int loop, int cancel) {
  run.broker = &broker;
  run.conversation = &conversation;
  run.loop = loop;
  run.cancel = cancel;
  run.offered = 0;
  run.deadline = deadlineIn(timeoutMs);
  run.ending = false;
  run.why = OSTREL_OK;
  run.result = Exchange{};
  run.phase = Phase::kCatchingUp;
  if (conversation.outOfStep) {
    over(run, OSTREL_OUT_OF_STEP);
    return;
  }
  // Only the first command here: a result, even one already there, is for the first
  // proceed to give.
  if (conversation.owed.empty()) advanced(run);
  if (run.phase != Phase::kOver && !watchesSet(run)) {
    over(run, OSTREL_WAIT_FAILED);
    conversation.outOfStep = true;
  }
}

}  // namespace

void exchangeBegun(ExchangeRun& run, const Broker& broker, Conversation& conversation,
                   std::span<const unsigned char> request, int timeoutMs, int loop, int cancel) {
  run.killOnly = false;
  run.request.assign(request.begin(), request.end());
  runBegun(run, broker, conversation, timeoutMs, loop, cancel);
}

void killBegun(ExchangeRun& run, const Broker& broker, Conversation& conversation, int timeoutMs,
               int loop) {
  run.killOnly = true;
  run.request.clear();
  runBegun(run, broker, conversation, timeoutMs, loop, -1);
}

void exchangeProceeded(ExchangeRun& run, bool cancelled) {
  if (run.phase == Phase::kOver) return;
  if (cancelled && !run.killOnly) endingBegun(run, OSTREL_CANCELLED);
  for (bool moved = true; moved && run.phase != Phase::kOver;) {
    const std::string& owed = run.conversation->owed;
    if (!owed.empty()) {
      moved = owed[0] == 's' ? startTaken(run) : endTaken(run);
    } else {
      moved = advanced(run);
    }
    if (run.phase == Phase::kRelaying && !run.ending) moved = relayed(run) || moved;
  }
  if (run.phase == Phase::kOver) return;
  if (!run.ending && msLeft(run.deadline) == 0) {
    if (run.killOnly) return over(run, OSTREL_NO_REPLY);
    endingBegun(run, OSTREL_TIMED_OUT);
  }
  if (run.phase == Phase::kOver) return;
  if (run.ending && msLeft(run.endingDeadline) == 0) {
    // Only a cancel keeps replies owed for the next call; a broker this late otherwise is
    // one that does not answer.
    return over(run, run.why == OSTREL_CANCELLED ? OSTREL_CANCELLED : OSTREL_NO_REPLY);
  }
  if (!watchesSet(run)) {
    over(run, OSTREL_WAIT_FAILED);
    run.conversation->outOfStep = true;
  }
}

void exchangeWaitFailed(ExchangeRun& run) {
  if (run.phase == Phase::kOver) return;
  if (run.killOnly) return over(run, OSTREL_WAIT_FAILED);
  endingBegun(run, OSTREL_WAIT_FAILED);
}

int exchangeTimeLeft(const ExchangeRun& run) {
  if (run.phase == Phase::kOver) return -1;
  return msLeft(run.ending ? run.endingDeadline : run.deadline);
}

Exchange exchanged(const Broker& broker, std::span<const unsigned char> request, int timeoutMs,
                   int cancel) {
  Conversation conversation;
  ExchangeRun run;
  const UniqueFd loop(epoll_create1(EPOLL_CLOEXEC));
  if (!loop.valid()) {
    run.result.failure = OSTREL_WAIT_FAILED;
    return run.result;
  }
  exchangeBegun(run, broker, conversation, request, timeoutMs, loop.get(), cancel);
  while (run.phase != Phase::kOver) {
    pollfd ready[2] = {{loop.get(), POLLIN, 0}, {cancel, POLLIN, 0}};
    const int result = poll(ready, 1, exchangeTimeLeft(run));
    if (result < 0 && errno != EINTR) exchangeWaitFailed(run);
    const bool cancelled = cancel >= 0 && poll(&ready[1], 1, 0) > 0;
    exchangeProceeded(run, cancelled);
  }
  return run.result;
}

}  // namespace ostrel::host

/*
 * Wraps the kit's step-by-step calls in loops that wait. A one-byte command goes out on the
 * broker's socket, then its reply is taken or polled for until the deadline; a command that cannot
 * be sent is reported as OSTREL_BROKER_GONE without any wait. A whole exchange runs the kit's
 * state machine instead, waiting on one epoll descriptor and handing it the current time at each
 * step.
 */
#include "tests/support/blocking_kit.h"

#include <cerrno>
#include <poll.h>
#include <sys/epoll.h>

#include "common/clock.h"
#include "common/unique_fd.h"

namespace ostrel::host {
namespace {

// Waits until the socket has something to read (or has ended), or `deadline` passes; false
// when the poll fails.
bool waited(int socket, Deadline deadline) {
  pollfd ready{socket, POLLIN, 0};
  const int result = poll(&ready, 1, msLeft(deadline, monotonicMs()));
  // An interrupted poll counts as a wait, since the caller's loop checks for a reply and the time
  // left again.
  return result >= 0 || errno == EINTR;
}

}  // namespace

Deadline deadlineIn(int ms) { return {monotonicMs() + ms}; }

StartReply startReply(const Broker& broker, Deadline deadline) {
  for (;;) {
    // Taking comes before the time check, so a reply that lands just as the poll times out is
    // still returned.
    StartReply reply = startReplyTaken(broker);
    if (reply.failure != OSTREL_IN_PROGRESS) return reply;
    if (msLeft(deadline, monotonicMs()) == 0) {
      reply.failure = OSTREL_NO_REPLY;
      return reply;
    }
    if (!waited(broker.socket.get(), deadline)) {
      reply.failure = OSTREL_RECEIVE_FAILED;
      return reply;
    }
  }
}

StartReply relayStarted(const Broker& broker, Deadline deadline) {
  if (!commandSent(broker, 's')) {
    StartReply reply;
    reply.failure = OSTREL_BROKER_GONE;
    return reply;
  }
  return startReply(broker, deadline);
}

EndReply relayEnded(const Broker& broker, Deadline deadline) {
  EndReply reply;
  if (!commandSent(broker, 'e')) {
    reply.failure = OSTREL_BROKER_GONE;
    return reply;
  }
  reply = endReply(broker, deadline);
  if (reply.failure != OSTREL_NO_REPLY) return reply;
  // The grace second for everything still due, from the moment the deadline passed.
  const Deadline ending{deadline.at + kGraceMs};
  reply = relayKilled(broker, ending);
  if (reply.exited) {
    // It ended just before the "k": that reply was the status, and "k" has one of its own.
    const EndReply killReply = endReply(broker, ending);
    // The first reply's exit status is kept; the second reply can only add its failure.
    if (killReply.failure != OSTREL_OK) reply.failure = killReply.failure;
    return reply;
  }
  // A kill that went well still means the relay overran its deadline, so success is not reported.
  if (reply.failure == OSTREL_OK) reply.failure = OSTREL_TIMED_OUT;
  return reply;
}

EndReply relayKilled(const Broker& broker, Deadline deadline) {
  if (!commandSent(broker, 'k')) {
    EndReply reply;
    reply.failure = OSTREL_BROKER_GONE;
    return reply;
  }
  return endReply(broker, deadline);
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
  exchangeBegun(run, broker, conversation, request, timeoutMs, loop.get(), cancel, monotonicMs());
  while (run.phase != Phase::kOver) {
    pollfd ready[2] = {{loop.get(), POLLIN, 0}, {cancel, POLLIN, 0}};
    const int result = poll(ready, 1, exchangeTimeLeft(run, monotonicMs()));
    if (result < 0 && errno != EINTR) exchangeWaitFailed(run, monotonicMs());
    // The wait above covers the epoll descriptor alone; this looks at the cancel descriptor
    // without blocking, and -1 skips it.
    const bool cancelled = cancel >= 0 && poll(&ready[1], 1, 0) > 0;
    exchangeProceeded(run, cancelled, monotonicMs());
  }
  return run.result;
}

}  // namespace ostrel::host

#include "host/exchange.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include "common/clock.h"

namespace ostrel::host {
namespace {

// More than any relay writes; a relay that goes beyond is not a relay.
constexpr std::size_t kOutputLimit = 64 * 1024;

// A write that reports a departed reader as EPIPE without raising SIGPIPE in the caller.
ssize_t writtenQuietly(int fd, const unsigned char* bytes, std::size_t length) {
  sigset_t pipeOnly, previous, pending;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  sigpending(&pending);
  const bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous);
  const ssize_t result = write(fd, bytes, length);
  const int error = errno;
  if (result < 0 && error == EPIPE && !alreadyPending) {
    const timespec none{};
    while (sigtimedwait(&pipeOnly, nullptr, &none) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = error;
  return result;
}

// Appends what is there; false at end of input or on an error.
template <typename Sink>
bool drained(int fd, Sink& sink) {
  char buffer[4096];
  const ssize_t got = read(fd, buffer, sizeof buffer);
  if (got > 0) {
    sink.insert(sink.end(), buffer, buffer + got);
    return true;
  }
  return got < 0 && (errno == EINTR || errno == EAGAIN);
}

// Ends a relay that has to go, for `why`; a failed reply to the "k" is what counts then.
void killed(const Broker& broker, Exchange& exchange, ostrel_reason why) {
  exchange.end = relayKilled(broker, ending());
  exchange.failure = exchange.end.failure != OSTREL_OK ? exchange.end.failure : why;
}

bool cancelled(int cancel) {
  pollfd ready{cancel, POLLIN, 0};
  return cancel >= 0 && poll(&ready, 1, 0) > 0;
}

// The reply to "s" within `until`; when that passes or is cancelled, the reply is still
// awaited within ending() and a relay it started killed at once.
StartReply startAnswered(const Broker& broker, Until until, Exchange& exchange) {
  StartReply reply = relayStarted(broker, until);
  if (reply.failure != OSTREL_NO_REPLY && reply.failure != OSTREL_CANCELLED) return reply;
  const ostrel_reason why = reply.failure == OSTREL_CANCELLED ? OSTREL_CANCELLED : OSTREL_TIMED_OUT;
  reply = startReply(broker, ending());
  if (reply.started) {
    killed(broker, exchange, why);
    reply = StartReply{};
    reply.failure = exchange.failure;
  } else if (reply.refused) {
    reply.refused = false;
    reply.failure = why;
  }
  return reply;
}

}  // namespace

Exchange exchanged(const Broker& broker, std::span<const unsigned char> request, int timeoutMs,
                   int cancel) {
  Exchange exchange;
  const Until until{monotonicMs() + timeoutMs, cancel};
  if (cancelled(cancel)) {
    exchange.failure = OSTREL_CANCELLED;
    return exchange;
  }
  StartReply started = startAnswered(broker, until, exchange);
  if (!started.started) {
    exchange.refused = started.refused;
    exchange.failure = started.refused ? OSTREL_REFUSED : started.failure;
    return exchange;
  }
  std::size_t offered = 0;
  if (request.empty()) started.input.reset();

  while (started.output.valid() || started.error.valid()) {
    const long long left = until.deadline - monotonicMs();
    if (left <= 0 || exchange.answer.size() + exchange.statusLine.size() > kOutputLimit) {
      killed(broker, exchange, left <= 0 ? OSTREL_TIMED_OUT : OSTREL_TOO_MUCH_OUTPUT);
      return exchange;
    }
    pollfd ready[4];
    nfds_t count = 0;
    if (started.input.valid()) ready[count++] = {started.input.get(), POLLOUT, 0};
    if (started.output.valid()) ready[count++] = {started.output.get(), POLLIN, 0};
    if (started.error.valid()) ready[count++] = {started.error.get(), POLLIN, 0};
    if (cancel >= 0) ready[count++] = {cancel, POLLIN, 0};
    const int result = poll(ready, count, static_cast<int>(left));
    if (result < 0 && errno != EINTR) {
      killed(broker, exchange, OSTREL_WAIT_FAILED);
      return exchange;
    }
    for (nfds_t i = 0; result > 0 && i < count; ++i) {
      if (ready[i].revents == 0) continue;
      if (ready[i].fd == cancel) {
        killed(broker, exchange, OSTREL_CANCELLED);
        return exchange;
      }
      if (ready[i].fd == started.input.get()) {
        const ssize_t wrote =
            writtenQuietly(started.input.get(), request.data() + offered, request.size() - offered);
        if (wrote > 0) offered += static_cast<std::size_t>(wrote);
        // A relay that stopped reading has decided; its outputs tell what.
        const bool stopped = wrote < 0 && errno != EINTR && errno != EAGAIN;
        if (offered == request.size() || stopped) started.input.reset();
      } else if (ready[i].fd == started.output.get()) {
        if (!drained(started.output.get(), exchange.answer)) started.output.reset();
      } else if (!drained(started.error.get(), exchange.statusLine)) {
        started.error.reset();
      }
    }
  }
  started.input.reset();
  exchange.end = relayEnded(broker, until);
  exchange.failure = exchange.end.failure;
  if (exchange.failure == OSTREL_OK && !exchange.end.exited)
    exchange.failure = OSTREL_NO_EXIT_STATUS;
  return exchange;
}

}  // namespace ostrel::host

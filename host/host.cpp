// The C interface: the C++ kit behind an opaque handle, with nothing thrown across.
#include "ostrel/host.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <poll.h>
#include <span>
#include <string>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <utility>

#include "common/clock.h"
#include "host/broker_process.h"
#include "host/exchange.h"
#include "host/installed_broker.h"
#include "host/service_connection.h"

struct ostrel_broker {
  ostrel::host::Broker broker;
  ostrel::UniqueFd cancel;  // an eventfd: written by ostrel_cancel to wake the running exchange
  ostrel::UniqueFd loop;    // an epoll descriptor: what the running exchange waits for
  ostrel::host::Conversation conversation;
  ostrel::host::ExchangeRun run;
  ostrel_buffer* answer = nullptr;
  ostrel_buffer* statusLine = nullptr;
  // Each exchange has a number of its own; a cancel is for the number running when it is
  // called (0: none), so that one which comes late never reaches the next exchange.
  std::uint64_t generations = 0;
  std::atomic<std::uint64_t> running{0};
  std::atomic<std::uint64_t> cancelled{0};
};

namespace {

// Copies what fits; false when `bytes` did not fit. No buffer: thrown away.
template <typename Bytes>
bool delivered(const Bytes& bytes, ostrel_buffer* buffer) {
  if (buffer == nullptr) return true;
  buffer->length = bytes.size() < buffer->capacity ? bytes.size() : buffer->capacity;
  if (buffer->length > 0) std::memcpy(buffer->bytes, bytes.data(), buffer->length);
  return buffer->length == bytes.size();
}

// Takes back wake-ups of the cancel counter; whether they were for this exchange is the
// generation's to say.
void cancelCleared(const ostrel_broker& handle) {
  std::uint64_t count = 0;
  [[maybe_unused]] const ssize_t ignored = read(handle.cancel.get(), &count, sizeof count);
}

bool usable(const ostrel_buffer* buffer) {
  return buffer == nullptr || buffer->bytes != nullptr || buffer->capacity == 0;
}

bool runs(const ostrel_broker& handle) { return handle.run.phase != ostrel::host::Phase::kOver; }

// The run's result handed over; the handle is ready for the next.
ostrel_reason finished(ostrel_broker& handle, int* exit_status) {
  handle.running.store(0);
  ostrel::host::Exchange& exchange = handle.run.result;
  if (exit_status != nullptr && exchange.end.exited) *exit_status = exchange.end.status;
  const bool answerWhole = delivered(exchange.answer, handle.answer);
  delivered(exchange.statusLine, handle.statusLine);  // a line cut short is still the line
  handle.answer = handle.statusLine = nullptr;
  if (exchange.failure == OSTREL_OK && !answerWhole) return OSTREL_TOO_MUCH_OUTPUT;
  return exchange.failure;
}

// A run given up on half way: nothing of its conversation can be trusted any more. The loop
// descriptor stays the handle's for its whole life: the run leaves it empty.
ostrel_reason abandoned(ostrel_broker& handle) {
  ostrel::host::exchangeAbandoned(handle.run);
  handle.conversation.outOfStep = true;
  handle.running.store(0);
  handle.answer = handle.statusLine = nullptr;
  return OSTREL_OUT_OF_MEMORY;
}

// "k" and any replies owed before it.
constexpr int kKillMs = 5000;

// The run proceeded until it is over, in this call, waiting on the loop descriptor for
// what it waits for; `cancelled`: it is to end (its relay killed).
void drivenToEnd(ostrel_broker& handle, bool cancelled) {
  while (runs(handle)) {
    pollfd ready{handle.loop.get(), POLLIN, 0};
    const int left = ostrel::host::exchangeTimeLeft(handle.run, ostrel::monotonicMs());
    if (poll(&ready, 1, left) < 0 && errno != EINTR)
      ostrel::host::exchangeWaitFailed(handle.run, ostrel::monotonicMs());
    ostrel::host::exchangeProceeded(handle.run, cancelled, ostrel::monotonicMs());
  }
}

void tell(ostrel_reason* reason, ostrel_reason value) {
  if (reason != nullptr) *reason = value;
}

// A handle with its counter and loop descriptor, and no broker yet; null when either
// could not be made (startFailure says which).
// A handle with its own two descriptors; null when either cannot be had, with the cause
// in `error` and kept for ostrel_start_failure.
ostrel_broker* handleMade(int& error) {
  auto* handle = new ostrel_broker;
  handle->cancel.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  error = errno;
  if (handle->cancel.valid()) {
    handle->loop.reset(epoll_create1(EPOLL_CLOEXEC));
    error = errno;
  }
  if (handle->cancel.valid() && handle->loop.valid()) return handle;
  const char* what = handle->cancel.valid() ? "no event descriptor: " : "no counter for cancels: ";
  ostrel::host::startFailureKept(what + std::string(std::strerror(error)));
  delete handle;
  return nullptr;
}

// A host out of descriptors is told so; any other failure is `otherwise`.
ostrel_reason shortageOr(int error, ostrel_reason otherwise) {
  return error == EMFILE || error == ENFILE ? OSTREL_NO_DESCRIPTORS : otherwise;
}

}  // namespace

extern "C" {

const char* ostrel_reason_text(ostrel_reason reason) {
  switch (reason) {
    case OSTREL_OK: return "no failure";
    case OSTREL_OUT_OF_MEMORY: return "out of memory";
    case OSTREL_BAD_ARGUMENT:
      return "a null handle or answer buffer, a buffer without bytes, or a timeout below 1 ms";
    case OSTREL_NO_BROKER: return "the broker could not be found or started";
    case OSTREL_BROKER_GONE: return "the broker closed the command socket or has exited";
    case OSTREL_NO_REPLY: return "the broker did not reply in time";
    case OSTREL_RECEIVE_FAILED: return "receiving a reply from the broker failed";
    case OSTREL_TRUNCATED_CONTROL:
      return "the reply to \"s\" carried more control data than a reply may";
    case OSTREL_MALFORMED_REPLY: return "a reply of the broker had the wrong shape";
    case OSTREL_REFUSED:
      return "the broker started no relay (\"N\"): a check of the relay failed, the relay "
             "could not be started, or the broker's places for killed relays not yet reaped "
             "are full";
    case OSTREL_TIMED_OUT:
      return "the exchange did not finish within its timeout; a relay it started was killed";
    case OSTREL_TOO_MUCH_OUTPUT: return "the relay wrote more than the buffers hold";
    case OSTREL_WAIT_FAILED: return "waiting for the broker or the relay failed";
    case OSTREL_NO_EXIT_STATUS: return "the relay ended by a signal, without an exit status";
    case OSTREL_OUT_OF_STEP: return "an earlier failure left the broker out of step";
    case OSTREL_BAD_DESCRIPTOR:
      return "the reply to \"s\" carried descriptors the kit cannot take as the relay's pipe "
             "ends";
    case OSTREL_CANCELLED: return "ostrel_cancel ended the exchange; a relay it started was killed";
    case OSTREL_IN_PROGRESS: return "the exchange still runs";
    case OSTREL_NO_SERVICE: return "there is no service socket at the path";
    case OSTREL_SERVICE_REFUSED:
      return "the service refused the connection or closed it at once: it is not running, or "
             "this user or all users have as many connections open as it takes";
    case OSTREL_SERVICE_DENIED: return "this user may not connect to the service socket";
    case OSTREL_NO_DESCRIPTORS:
      return "the host had no descriptor to spare (its own limit, RLIMIT_NOFILE, or the "
             "system's)";
    case OSTREL_BUSY: return "an exchange runs on this handle";
  }
  return "unknown reason";
}

ostrel_broker* ostrel_start(const char* path, ostrel_reason* reason) try {
  int error = 0;
  ostrel_broker* handle = handleMade(error);
  if (handle != nullptr) {
    handle->broker = ostrel::host::brokerFound(path);
    error = handle->broker.error;
  }
  if (handle == nullptr || handle->broker.pid < 0) {
    delete handle;
    tell(reason, shortageOr(error, OSTREL_NO_BROKER));
    return nullptr;
  }
  tell(reason, OSTREL_OK);
  return handle;
} catch (const std::bad_alloc&) {
  tell(reason, OSTREL_OUT_OF_MEMORY);
  return nullptr;
}

ostrel_broker* ostrel_connect(const char* socket_path, ostrel_reason* reason) try {
  int error = 0;
  ostrel_broker* handle = handleMade(error);
  if (handle == nullptr) {
    tell(reason, shortageOr(error, OSTREL_NO_BROKER));
    return nullptr;
  }
  ostrel::host::ServiceConnection connection = ostrel::host::serviceConnected(socket_path);
  tell(reason, connection.failure);
  if (connection.failure != OSTREL_OK) {
    delete handle;
    return nullptr;
  }
  handle->broker = std::move(connection.broker);
  return handle;
} catch (const std::bad_alloc&) {
  tell(reason, OSTREL_OUT_OF_MEMORY);
  return nullptr;
}

const char* ostrel_start_failure(void) { return ostrel::host::startFailure(); }

ostrel_reason ostrel_begin(ostrel_broker* handle, const void* request, size_t request_length,
                           int timeout_ms, ostrel_buffer* answer, ostrel_buffer* status_line) try {
  if (answer != nullptr) answer->length = 0;
  if (status_line != nullptr) status_line->length = 0;
  if (handle == nullptr || (request == nullptr && request_length > 0) || timeout_ms < 1 ||
      answer == nullptr || !usable(answer) || !usable(status_line)) {
    return OSTREL_BAD_ARGUMENT;
  }
  if (runs(*handle)) return OSTREL_BUSY;
  if (handle->conversation.outOfStep) return OSTREL_OUT_OF_STEP;
  const std::span<const unsigned char> bytes(static_cast<const unsigned char*>(request),
                                             request_length);
  // Wake-ups left from before are taken back first, then the exchange gets its number: a
  // cancel from here on is for it.
  cancelCleared(*handle);
  handle->running.store(++handle->generations);
  handle->answer = answer;
  handle->statusLine = status_line;
  ostrel::host::exchangeBegun(handle->run, handle->broker, handle->conversation, bytes, timeout_ms,
                              handle->loop.get(), handle->cancel.get(), ostrel::monotonicMs());
  if (!runs(*handle)) return finished(*handle, nullptr);
  return OSTREL_OK;
} catch (const std::bad_alloc&) {
  return abandoned(*handle);
}

int ostrel_descriptor(const ostrel_broker* handle) {
  return handle == nullptr ? -1 : handle->loop.get();
}

int ostrel_time_left(const ostrel_broker* handle) {
  return handle == nullptr ? -1
                           : ostrel::host::exchangeTimeLeft(handle->run, ostrel::monotonicMs());
}

int64_t ostrel_deadline_ms(const ostrel_broker* handle) {
  return handle == nullptr ? -1 : ostrel::host::exchangeDeadline(handle->run);
}

ostrel_reason ostrel_proceed(ostrel_broker* handle, int* exit_status) try {
  if (exit_status != nullptr) *exit_status = -1;
  if (handle == nullptr || !runs(*handle)) return OSTREL_BAD_ARGUMENT;
  cancelCleared(*handle);
  const bool cancelled = handle->cancelled.load() == handle->running.load();
  ostrel::host::exchangeProceeded(handle->run, cancelled, ostrel::monotonicMs());
  if (runs(*handle)) return OSTREL_IN_PROGRESS;
  return finished(*handle, exit_status);
} catch (const std::bad_alloc&) {
  return abandoned(*handle);
}

ostrel_reason ostrel_exchange(ostrel_broker* handle, const void* request, size_t request_length,
                              int timeout_ms, ostrel_buffer* answer, ostrel_buffer* status_line,
                              int* exit_status) {
  if (exit_status != nullptr) *exit_status = -1;
  const ostrel_reason begun =
      ostrel_begin(handle, request, request_length, timeout_ms, answer, status_line);
  if (begun != OSTREL_OK) return begun;
  for (;;) {
    const ostrel_reason reason = ostrel_proceed(handle, exit_status);
    if (reason != OSTREL_IN_PROGRESS) return reason;
    pollfd ready{ostrel_descriptor(handle), POLLIN, 0};
    if (poll(&ready, 1, ostrel_time_left(handle)) < 0 && errno != EINTR)
      ostrel::host::exchangeWaitFailed(handle->run, ostrel::monotonicMs());
  }
}

ostrel_reason ostrel_kill(ostrel_broker* handle) try {
  if (handle == nullptr) return OSTREL_BAD_ARGUMENT;
  const long long called = ostrel::monotonicMs();
  if (runs(*handle)) {
    // An exchange the host's loop no longer drives: cancelled and run to its end here. Its
    // buffers are left alone, since a host that let it go may have let them go too.
    handle->answer = handle->statusLine = nullptr;
    drivenToEnd(*handle, true);
    const ostrel_reason ended = finished(*handle, nullptr);
    if (handle->conversation.outOfStep) return ended;
  }
  if (handle->conversation.outOfStep) return OSTREL_OUT_OF_STEP;
  // The "k" has what the exchange's end left of the call's bound.
  const long long spent = ostrel::monotonicMs() - called;
  ostrel::host::killBegun(handle->run, handle->broker, handle->conversation,
                          spent < kKillMs ? static_cast<int>(kKillMs - spent) : 1,
                          handle->loop.get(), ostrel::monotonicMs());
  drivenToEnd(*handle, false);
  return handle->run.result.failure;
} catch (const std::bad_alloc&) {
  return abandoned(*handle);
}

ostrel_reason ostrel_cancel(ostrel_broker* handle) {
  if (handle == nullptr) return OSTREL_BAD_ARGUMENT;
  const std::uint64_t generation = handle->running.load();
  if (generation == 0) return OSTREL_OK;
  // Never lowered: a cancel that read an older number and stores it late loses to this.
  std::uint64_t seen = handle->cancelled.load();
  while (seen < generation && !handle->cancelled.compare_exchange_weak(seen, generation)) {
  }
  const std::uint64_t one = 1;
  // Only a counter at its maximum refuses, and that is a wake-up already pending.
  [[maybe_unused]] const ssize_t ignored = write(handle->cancel.get(), &one, sizeof one);
  return OSTREL_OK;
}

int ostrel_end(ostrel_broker* handle) {
  if (handle == nullptr) return -1;
  const int status = ostrel::host::brokerEnded(handle->broker);
  delete handle;
  return status;
}

}  // extern "C"

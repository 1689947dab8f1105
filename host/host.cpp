// The C interface: the C++ kit behind an opaque handle, with nothing thrown across.
#include "ostrel/host.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <span>
#include <string>
#include <sys/eventfd.h>
#include <unistd.h>

#include "host/broker_process.h"
#include "host/exchange.h"
#include "host/installed_broker.h"

struct ostrel_broker {
  ostrel::host::Broker broker;
  ostrel::UniqueFd cancel;  // an eventfd: readable once ostrel_cancel has been called
  bool outOfStep = false;
};

namespace {

// Failures after which replies may still be on their way, or a relay still held.
bool leavesOutOfStep(ostrel_reason reason) {
  switch (reason) {
    case OSTREL_BROKER_GONE:
    case OSTREL_NO_REPLY:
    case OSTREL_RECEIVE_FAILED:
    case OSTREL_TRUNCATED_CONTROL:
    case OSTREL_MALFORMED_REPLY:
    case OSTREL_BAD_DESCRIPTOR:
    case OSTREL_OUT_OF_MEMORY: return true;
    default: return false;
  }
}

// Copies what fits; false when `bytes` did not fit. No buffer: thrown away.
template <typename Bytes>
bool delivered(const Bytes& bytes, ostrel_buffer* buffer) {
  if (buffer == nullptr) return true;
  buffer->length = bytes.size() < buffer->capacity ? bytes.size() : buffer->capacity;
  if (buffer->length > 0) std::memcpy(buffer->bytes, bytes.data(), buffer->length);
  return buffer->length == bytes.size();
}

// Takes back a cancel that came for the exchange just ended.
void cancelCleared(const ostrel_broker& handle) {
  std::uint64_t count = 0;
  [[maybe_unused]] const ssize_t ignored = read(handle.cancel.get(), &count, sizeof count);
}

bool usable(const ostrel_buffer* buffer) {
  return buffer == nullptr || buffer->bytes != nullptr || buffer->capacity == 0;
}

void tell(ostrel_reason* reason, ostrel_reason value) {
  if (reason != nullptr) *reason = value;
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
    case OSTREL_BROKER_GONE: return "the broker is gone";
    case OSTREL_NO_REPLY: return "the broker did not reply in time";
    case OSTREL_RECEIVE_FAILED: return "receiving a reply from the broker failed";
    case OSTREL_TRUNCATED_CONTROL: return "the reply to \"s\" carried truncated control data";
    case OSTREL_MALFORMED_REPLY: return "the broker's reply has the wrong shape";
    case OSTREL_REFUSED: return "the broker refused to start the relay";
    case OSTREL_TIMED_OUT: return "the relay did not finish in time and was killed";
    case OSTREL_TOO_MUCH_OUTPUT: return "the relay wrote more than the buffers hold";
    case OSTREL_WAIT_FAILED: return "waiting for the relay failed";
    case OSTREL_NO_EXIT_STATUS: return "the relay ended by a signal, without an exit status";
    case OSTREL_OUT_OF_STEP: return "an earlier failure left the broker out of step";
    case OSTREL_BAD_DESCRIPTOR:
      return "the reply to \"s\" carried descriptors that are not the relay's pipe ends";
    case OSTREL_CANCELLED: return "the exchange was cancelled and the relay killed";
  }
  return "unknown reason";
}

ostrel_broker* ostrel_start(const char* path, ostrel_reason* reason) try {
  auto* handle = new ostrel_broker;
  handle->cancel.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (handle->cancel.valid()) {
    handle->broker = ostrel::host::brokerFound(path);
  } else {
    ostrel::host::startFailureKept(std::string("no counter for cancels: ") + std::strerror(errno));
  }
  if (handle->broker.pid < 0) {
    delete handle;
    tell(reason, OSTREL_NO_BROKER);
    return nullptr;
  }
  tell(reason, OSTREL_OK);
  return handle;
} catch (const std::bad_alloc&) {
  tell(reason, OSTREL_OUT_OF_MEMORY);
  return nullptr;
}

const char* ostrel_start_failure(void) { return ostrel::host::startFailure(); }

ostrel_reason ostrel_exchange(ostrel_broker* handle, const void* request, size_t request_length,
                              int timeout_ms, ostrel_buffer* answer, ostrel_buffer* status_line,
                              int* exit_status) try {
  if (exit_status != nullptr) *exit_status = -1;
  if (answer != nullptr) answer->length = 0;
  if (status_line != nullptr) status_line->length = 0;
  if (handle == nullptr || (request == nullptr && request_length > 0) || timeout_ms < 1 ||
      answer == nullptr || !usable(answer) || !usable(status_line)) {
    return OSTREL_BAD_ARGUMENT;
  }
  if (handle->outOfStep) return OSTREL_OUT_OF_STEP;
  const std::span<const unsigned char> bytes(static_cast<const unsigned char*>(request),
                                             request_length);
  // Marked first: an exception from within leaves the conversation wherever it was.
  handle->outOfStep = true;
  const ostrel::host::Exchange exchange =
      ostrel::host::exchanged(handle->broker, bytes, timeout_ms, handle->cancel.get());
  cancelCleared(*handle);
  handle->outOfStep = leavesOutOfStep(exchange.failure);
  if (exit_status != nullptr && exchange.end.exited) *exit_status = exchange.end.status;
  const bool answerWhole = delivered(exchange.answer, answer);
  delivered(exchange.statusLine, status_line);  // a line cut short is still the line
  if (exchange.failure == OSTREL_OK && !answerWhole) return OSTREL_TOO_MUCH_OUTPUT;
  return exchange.failure;
} catch (const std::bad_alloc&) {
  return OSTREL_OUT_OF_MEMORY;
}

ostrel_reason ostrel_kill(ostrel_broker* handle) {
  if (handle == nullptr) return OSTREL_BAD_ARGUMENT;
  if (handle->outOfStep) return OSTREL_OUT_OF_STEP;
  const ostrel::host::EndReply reply = ostrel::host::relayKilled(handle->broker);
  handle->outOfStep = leavesOutOfStep(reply.failure);
  return reply.failure;
}

ostrel_reason ostrel_cancel(ostrel_broker* handle) {
  if (handle == nullptr) return OSTREL_BAD_ARGUMENT;
  const std::uint64_t one = 1;
  // Only a counter at its maximum refuses, and that is a cancel already pending.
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

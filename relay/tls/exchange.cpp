#include "relay/tls/exchange.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>

#include "relay/net/budget.h"
#include "relay/net/stream.h"
#include "relay/records.h"
#include "relay/tls/response.h"
#include "relay/tls/session.h"

namespace {

using ostrel::Budget;
using ostrel::tavrin::ExchangeStop;
using ostrel::tavrin::ExchangeTrace;
using ostrel::tavrin::kLargestRead;
using ostrel::tavrin::mayRetry;
using ostrel::tavrin::Reading;
using ostrel::tavrin::Response;

constexpr int kConnectedFd = 3;  // the lowest descriptor above the standard streams

// Each TLS step below leaves in `failure` the SSL_get_error code of the call that failed.

bool sent(SSL* ssl, int fd, std::string_view text, Budget& budget, int& failure) {
  std::size_t done = 0;
  while (done < text.size()) {
    std::size_t written = 0;
    ERR_clear_error();
    const int result = SSL_write_ex(ssl, text.data() + done, text.size() - done, &written);
    if (result == 1) {
      done += written;
    } else if (!mayRetry(ssl, result, fd, budget)) {
      failure = SSL_get_error(ssl, result);
      return false;
    }
  }
  return true;
}

// Appends one read of at most `wanted` bytes; a close alert before the answer is complete
// is a failure like any other.
bool received(SSL* ssl, int fd, std::string& response, std::size_t wanted, Budget& budget,
              int& failure) {
  unsigned char chunk[kLargestRead];
  for (;;) {
    std::size_t got = 0;
    ERR_clear_error();
    const int result = SSL_read_ex(ssl, chunk, wanted, &got);
    if (result == 1) {
      response.append(reinterpret_cast<const char*>(chunk), got);
      return true;
    }
    if (!mayRetry(ssl, result, fd, budget)) {
      failure = SSL_get_error(ssl, result);
      return false;
    }
  }
}

// True only when the server's close alert follows the answer with no byte in between. A
// TCP end without the alert is not a clean close. `failure` stays 0 when a byte came.
bool closedAfter(SSL* ssl, int fd, Budget& budget, int& failure) {
  unsigned char extra = 0;
  std::size_t got = 0;
  ERR_clear_error();
  int result = SSL_read_ex(ssl, &extra, 1, &got);
  for (;;) {
    if (result == 1) return false;
    const int code = SSL_get_error(ssl, result);
    if (code == SSL_ERROR_ZERO_RETURN) return true;
    if (!mayRetry(ssl, result, fd, budget)) {
      failure = code;
      return false;
    }
    ERR_clear_error();
    result = SSL_read_ex(ssl, &extra, 1, &got);
  }
}

std::string requestText(std::string_view host, const std::vector<std::uint8_t>& request) {
  std::string text = "POST / HTTP/1.1\r\nHost: ";
  text += host;
  text += "\r\nContent-Type: application/octet-stream\r\nContent-Length: ";
  text += std::to_string(request.size());
  text += "\r\nConnection: close\r\n\r\n";
  text.append(request.begin(), request.end());
  return text;
}

// Reads the head and exactly the body it must announce; false on any failure.
bool readToEnd(SSL* ssl, int fd, Response& response, Budget& budget, int& failure) {
  for (;;) {
    std::size_t wanted = 0;
    Reading state = ostrel::tavrin::beforeRead(response, wanted);
    if (state != Reading::kMore) return state == Reading::kComplete;
    const bool headKnown = response.headEnd.has_value();
    if (!received(ssl, fd, response.buffer, wanted, budget, failure)) return false;
    state = ostrel::tavrin::afterRead(response, headKnown);
    if (state != Reading::kMore) return state == Reading::kComplete;
  }
}

// Records where a traced exchange stopped; nothing when untraced.
void stopped(ExchangeTrace* trace, ExchangeStop stop, const Budget& budget, int error = 0,
             int tlsError = 0) {
  if (trace == nullptr) return;
  trace->stop = stop;
  trace->error = error;
  trace->tlsError = tlsError;
  trace->libraryError = ERR_peek_error();
  trace->allowanceSpent = std::min(budget.phase, budget.total) < 1;
}

// The exchange after its guards. The relay's (untraced) insists on descriptor 3.
std::vector<std::uint8_t> exchanged(const ostrel::Address& address, std::string_view host,
                                    ssl_ctx_st* context, const std::vector<std::uint8_t>& request,
                                    std::uint16_t port, Budget& budget, ExchangeTrace* trace) {
  // Declared first, closed last: the connection below is freed before its descriptor.
  ostrel::UniqueFd socket = ostrel::streamSocket(address);
  if (!socket.valid()) {
    stopped(trace, ExchangeStop::kSocket, budget, errno);
    return {};
  }
  if (const int error = ostrel::connectionError(socket.get(), address, port, budget); error != 0) {
    stopped(trace, ExchangeStop::kConnect, budget, error);
    return {};
  }
  if (trace == nullptr && socket.get() != kConnectedFd) return {};
  const int fd = socket.get();

  const ostrel::tavrin::Ssl ssl = ostrel::tavrin::clientConnection(context, fd, host);
  if (!ssl) {
    stopped(trace, ExchangeStop::kSetUp, budget);
    return {};
  }
  int failure = 0;
  if (!ostrel::tavrin::handshaken(ssl.get(), fd, budget)) {
    stopped(trace, ExchangeStop::kHandshake, budget);
    if (trace != nullptr) trace->verifyResult = SSL_get_verify_result(ssl.get());
    return {};
  }
  if (trace != nullptr) trace->version = SSL_get_version(ssl.get());
  // The phase allowance bounded connect and handshake; the rest is bound by the total alone.
  budget.phase = budget.total;

  if (!sent(ssl.get(), fd, requestText(host, request), budget, failure)) {
    stopped(trace, ExchangeStop::kSend, budget, 0, failure);
    return {};
  }
  Response response;
  const auto kept = [&] {
    if (trace != nullptr) trace->response = std::move(response);
  };
  if (!readToEnd(ssl.get(), fd, response, budget, failure)) {
    stopped(trace, ExchangeStop::kReceive, budget, 0, failure);
    kept();
    return {};
  }
  const std::optional<std::string_view> answer = ostrel::tavrin::answerWithin(response);
  if (!answer) {
    stopped(trace, ExchangeStop::kJudged, budget);
    kept();
    return {};
  }
  if (!closedAfter(ssl.get(), fd, budget, failure)) {
    stopped(trace, ExchangeStop::kClose, budget, 0, failure);
    kept();
    return {};
  }
  return std::vector<std::uint8_t>(answer->begin(), answer->end());
}

}  // namespace

namespace ostrel::tavrin {

std::vector<std::uint8_t> exchange(const Address& address, std::string_view host,
                                   const std::shared_ptr<ssl_ctx_st>& context,
                                   const std::vector<std::uint8_t>& request, std::uint16_t port,
                                   std::int32_t phaseAllowance, std::int32_t totalAllowance) {
  if (!context) return {};
  if (request.size() != kShortRequest && request.size() != kLongRequest) return {};
  Budget budget{phaseAllowance, totalAllowance};
  return exchanged(address, host, context.get(), request, port, budget, nullptr);
}

ExchangeTrace exchangeTraced(const Address& address, std::string_view host,
                             const std::shared_ptr<ssl_ctx_st>& context,
                             const std::vector<std::uint8_t>& request, std::uint16_t port,
                             std::int32_t phaseAllowance, std::int32_t totalAllowance) {
  ExchangeTrace trace;
  if (!context) return trace;
  if (request.size() != kShortRequest && request.size() != kLongRequest) return trace;
  Budget budget{phaseAllowance, totalAllowance};
  trace.answer = exchanged(address, host, context.get(), request, port, budget, &trace);
  if (!trace.answer.empty()) trace.stop = ExchangeStop::kAnswered;
  return trace;
}

}  // namespace ostrel::tavrin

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
using ostrel::tavrin::kLargestRead;
using ostrel::tavrin::mayRetry;
using ostrel::tavrin::Reading;
using ostrel::tavrin::Response;

constexpr int kConnectedFd = 3;  // the lowest descriptor above the standard streams

bool sent(SSL* ssl, std::string_view text, Budget& budget) {
  std::size_t done = 0;
  while (done < text.size()) {
    std::size_t written = 0;
    ERR_clear_error();
    const int result = SSL_write_ex(ssl, text.data() + done, text.size() - done, &written);
    if (result == 1) {
      done += written;
    } else if (!mayRetry(ssl, result, kConnectedFd, budget)) {
      return false;
    }
  }
  return true;
}

// Appends one read of at most `wanted` bytes; a close alert before the answer is complete
// is a failure like any other.
bool received(SSL* ssl, std::string& response, std::size_t wanted, Budget& budget) {
  unsigned char chunk[kLargestRead];
  for (;;) {
    std::size_t got = 0;
    ERR_clear_error();
    const int result = SSL_read_ex(ssl, chunk, wanted, &got);
    if (result == 1) {
      response.append(reinterpret_cast<const char*>(chunk), got);
      return true;
    }
    if (!mayRetry(ssl, result, kConnectedFd, budget)) return false;
  }
}

// True only when the server's close alert follows the answer with no byte in between. A
// TCP end without the alert is not a clean close.
bool closedAfter(SSL* ssl, int fd, Budget& budget) {
  unsigned char extra = 0;
  std::size_t got = 0;
  ERR_clear_error();
  int result = SSL_read_ex(ssl, &extra, 1, &got);
  for (;;) {
    if (result == 1) return false;
    if (SSL_get_error(ssl, result) == SSL_ERROR_ZERO_RETURN) return true;
    if (!mayRetry(ssl, result, fd, budget)) return false;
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
bool readToEnd(SSL* ssl, Response& response, Budget& budget) {
  for (;;) {
    std::size_t wanted = 0;
    Reading state = ostrel::tavrin::beforeRead(response, wanted);
    if (state != Reading::kMore) return state == Reading::kComplete;
    const bool headKnown = response.headEnd.has_value();
    if (!received(ssl, response.buffer, wanted, budget)) return false;
    state = ostrel::tavrin::afterRead(response, headKnown);
    if (state != Reading::kMore) return state == Reading::kComplete;
  }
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

  // Declared first, closed last: the connection below is freed before its descriptor.
  UniqueFd socket = streamSocket(address);
  if (!socket.valid()) return {};
  if (!connected(socket.get(), address, port, budget)) return {};
  if (socket.get() != kConnectedFd) return {};

  const Ssl ssl = clientConnection(context.get(), kConnectedFd, host);
  if (!ssl) return {};
  if (!handshaken(ssl.get(), kConnectedFd, budget)) return {};
  // The phase allowance bounded connect and handshake; the rest is bound by the total alone.
  budget.phase = budget.total;

  if (!sent(ssl.get(), requestText(host, request), budget)) return {};
  Response response;
  if (!readToEnd(ssl.get(), response, budget)) return {};
  const std::optional<std::string_view> answer = answerWithin(response);
  if (!answer) return {};
  if (!closedAfter(ssl.get(), kConnectedFd, budget)) return {};
  return std::vector<std::uint8_t>(answer->begin(), answer->end());
}

}  // namespace ostrel::tavrin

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
#include "relay/tls/quiet_socket.h"
#include "relay/tls/response.h"

namespace {

using ostrel::Budget;
using ostrel::tavrin::attached;
using ostrel::tavrin::quietSocketMethod;
using ostrel::tavrin::QuietSocketMethod;
using ostrel::tavrin::kLargestRead;
using ostrel::tavrin::Reading;
using ostrel::tavrin::Response;

constexpr int kConnectedFd = 3;  // the lowest descriptor above the standard streams

struct SslFree {
  void operator()(ssl_st* ssl) const { SSL_free(ssl); }
};

// After a TLS call that did not complete: waits in the direction it asks for, within the
// budget. Every other outcome is final.
bool mayRetry(SSL* ssl, int result, int fd, Budget& budget) {
  switch (SSL_get_error(ssl, result)) {
    case SSL_ERROR_WANT_READ:
      return ostrel::waitedFor(fd, POLLIN, budget);
    case SSL_ERROR_WANT_WRITE:
      return ostrel::waitedFor(fd, POLLOUT, budget);
    default:
      return false;
  }
}

bool handshaken(SSL* ssl, Budget& budget) {
  for (;;) {
    ERR_clear_error();
    const int result = SSL_do_handshake(ssl);
    if (result > 0) return true;
    if (!mayRetry(ssl, result, kConnectedFd, budget)) return false;
  }
}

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
    const int error = SSL_get_error(ssl, result);
    if (error == SSL_ERROR_ZERO_RETURN) return true;
    if (error == SSL_ERROR_WANT_READ) {
      if (!ostrel::waitedFor(fd, POLLIN, budget)) return false;
    } else if (error == SSL_ERROR_WANT_WRITE) {
      if (!ostrel::waitedFor(fd, POLLOUT, budget)) return false;
    } else {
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

  const QuietSocketMethod method = quietSocketMethod();
  if (!method) return {};
  const std::unique_ptr<ssl_st, SslFree> ssl(SSL_new(context.get()));
  if (!ssl) return {};
  const std::string name(host);
  if (!attached(ssl.get(), method.get(), kConnectedFd)) return {};
  if (SSL_set_tlsext_host_name(ssl.get(), name.c_str()) != 1) return {};
  if (SSL_set1_host(ssl.get(), name.c_str()) != 1) return {};
  SSL_set_hostflags(ssl.get(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  SSL_set_connect_state(ssl.get());

  if (!handshaken(ssl.get(), budget)) return {};
  if (SSL_get0_peer_certificate(ssl.get()) == nullptr) return {};
  if (SSL_get_verify_result(ssl.get()) != X509_V_OK) return {};
  // The phase allowance bounded connect and handshake; the rest is bound by the total alone.
  budget.phase = budget.total;

  if (!sent(ssl.get(), requestText(name, request), budget)) return {};
  Response response;
  if (!readToEnd(ssl.get(), response, budget)) return {};
  const std::optional<std::string_view> answer = answerWithin(response);
  if (!answer) return {};
  if (!closedAfter(ssl.get(), kConnectedFd, budget)) return {};
  return std::vector<std::uint8_t>(answer->begin(), answer->end());
}

}  // namespace ostrel::tavrin

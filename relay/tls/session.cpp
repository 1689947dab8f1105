/*
 * Prepares a client connection completely before any byte moves, then repeats the handshake call
 * after each wait that mayRetry grants, handing the caller's one Budget to every wait.
 */
#include "relay/tls/session.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <string>

#include "relay/tls/quiet_socket.h"

namespace ostrel::tavrin {

void SslFree::operator()(ssl_st* ssl) const { SSL_free(ssl); }

Ssl clientConnection(ssl_ctx_st* context, int fd, std::string_view host) {
  // Every connection's BIO refers to the method, so it lives as long as the process.
  static const QuietSocketMethod method = quietSocketMethod();
  // The static is initialised once, so a null method makes every later call fail here too.
  if (!method) return {};
  Ssl ssl(SSL_new(context));
  if (!ssl) return {};
  // A string_view need not end in a null byte, which both name setters below rely on.
  const std::string name(host);
  if (!attached(ssl.get(), method.get(), fd)) return {};
  if (SSL_set_tlsext_host_name(ssl.get(), name.c_str()) != 1) return {};
  if (SSL_set1_host(ssl.get(), name.c_str()) != 1) return {};
  SSL_set_hostflags(ssl.get(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  SSL_set_connect_state(ssl.get());
  return ssl;
}

bool mayRetry(SSL* ssl, int result, int fd, Budget& budget) {
  switch (SSL_get_error(ssl, result)) {
    case SSL_ERROR_WANT_READ: return waitedFor(fd, POLLIN, budget);
    case SSL_ERROR_WANT_WRITE: return waitedFor(fd, POLLOUT, budget);
    default: return false;
  }
}

bool handshaken(SSL* ssl, int fd, Budget& budget) {
  for (;;) {
    // SSL_get_error also looks at the thread's error queue, so a stale entry could turn a
    // retryable result into a final one.
    ERR_clear_error();
    const int result = SSL_do_handshake(ssl);
    if (result > 0) break;
    if (!mayRetry(ssl, result, fd, budget)) return false;
  }
  // The verify result is also X509_V_OK when the peer sent no certificate, hence the separate null
  // test.
  return SSL_get0_peer_certificate(ssl) != nullptr && SSL_get_verify_result(ssl) == X509_V_OK;
}

}  // namespace ostrel::tavrin

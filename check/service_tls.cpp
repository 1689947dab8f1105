/*
 * Tests the way to the service in two calls that share a socket and a time budget:
 * serviceConnected opens the TCP connection, then handshakeVerified runs the TLS handshake on it
 * and checks the certificate and host name. The caller keeps the socket and passes the same budget
 * to both, so a slow connection leaves less time for the handshake. No request is sent. Failures
 * are sorted by cause so that the finding can name a fitting remedy.
 */
#include <algorithm>
#include <memory>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "check/checks.h"
#include "ostrel/config.h"
#include "relay/limits.h"
#include "relay/net/stream.h"
#include "relay/tls/session.h"

namespace ostrel::check {

using namespace ostrel::tavrin;  // the relay's ports and allowances

namespace {

// X509_NAME_oneline writes at most the given size including the terminator, so a longer name is
// cut short.
std::string nameText(const X509_NAME* name) {
  char text[512] = {};
  return name != nullptr && X509_NAME_oneline(name, text, sizeof text) != nullptr ? text : "?";
}

// The CA the service's chain ends in, as the service sent it: the subject of a
// self-signed last certificate, else the issuer that last certificate names.
std::string chainEnd(SSL* ssl) {
  // The chain belongs to the SSL object and must not be freed here. On a client it starts with the
  // service's own certificate: if the service sends a leaf and an intermediate issued by R, the
  // last is the intermediate and the result is R.
  STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);
  const int count = chain != nullptr ? sk_X509_num(chain) : 0;
  if (count == 0) return {};
  X509* last = sk_X509_value(chain, count - 1);
  return nameText(X509_check_issued(last, last) == X509_V_OK ? X509_get_subject_name(last)
                                                             : X509_get_issuer_name(last));
}

// Verification results that mean the bundle lacks the anchor of the service's chain.
bool anchorMissing(long verdict) {
  return verdict == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY ||
         verdict == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT ||
         verdict == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT ||
         verdict == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN ||
         verdict == X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE;
}

}  // namespace

Finding serviceConnected(const std::vector<Address>& addresses, UniqueFd& socket, Budget& budget) {
  if (addresses.empty()) return failed("tcp: port 443 not tried: no address for the service");
  const std::string target =
      addressText(addresses.front()) + " port " + std::to_string(kServicePort);
  socket = streamSocket(addresses.front());
  if (!socket.valid() || !connected(socket.get(), addresses.front(), kServicePort, budget)) {
    // A socket that did not connect is dropped, so the caller is not left holding it for the
    // handshake.
    socket.reset();
    return failed("tcp: no connection to " + target + " within " + std::to_string(kExchangePhase) +
                  " ms (refused or unanswered): let this machine reach it (routes, firewall, "
                  "proxy-free access)");
  }
  return passed("tcp: connected to " + target);
}

Finding handshakeVerified(int socket, const std::shared_ptr<ssl_ctx_st>& context, Budget& budget) {
  const std::string host(config::kServiceHost);
  if (!context) return failed("tls: not tried: no usable CA bundle");
  if (socket < 0) return failed("tls: not tried: no TCP connection");

  const tavrin::Ssl ssl = tavrin::clientConnection(context.get(), socket, host);
  if (!ssl) return failed("tls: cannot set up a TLS connection");
  const bool done = tavrin::handshaken(ssl.get(), socket, budget);
  // The verification result is read before done is considered, because a rejected certificate also
  // ends the handshake, and the certificate error says more.
  const long verdict = SSL_get_verify_result(ssl.get());
  if (verdict != X509_V_OK) {
    const std::string refused = "tls: the certificate of " + host + " is not accepted (" +
                                X509_verify_cert_error_string(verdict) + "): ";
    // A wrong host name is separated first, since changing the CA bundle would not cure it.
    if (verdict == X509_V_ERR_HOSTNAME_MISMATCH) {
      return failed(refused + "the service must present a certificate for " + host);
    }
    const std::string bundle = config::kCaBundle;
    // The CA is named when the error points to a missing anchor and the service sent a chain to
    // read it from; otherwise the general advice below is given.
    if (const std::string anchor = chainEnd(ssl.get()); anchorMissing(verdict) && !anchor.empty()) {
      return failed(refused + "its chain ends in the CA " + anchor + ", which " + bundle +
                    " does not hold: add that CA's certificate to " + bundle +
                    ", or rebuild with -DOSTREL_CA_BUNDLE=FILE naming a bundle that holds it");
    }
    return failed(refused + "the CA bundle " + bundle +
                  " must hold the anchor of the service's chain");
  }
  // The allowance bounds connect and handshake together, as the relay's does.
  if (!done && std::min(budget.phase, budget.total) < 1) {
    return failed("tls: no reply to the TLS handshake within " + std::to_string(kExchangePhase) +
                  " ms: the service on port " + std::to_string(kServicePort) +
                  " accepts connections but does not answer the ClientHello: make it answer "
                  "TLS 1.3 there");
  }
  // OpenSSL also reports X509_V_OK when the peer presented no certificate, so that result alone
  // proves nothing. A certificate must be present as well before the finding can pass.
  if (!done || SSL_get0_peer_certificate(ssl.get()) == nullptr) {
    const char* reason = ERR_reason_error_string(ERR_peek_last_error());
    return failed("tls: no TLS 1.3 handshake with " + host + " (" +
                  (reason != nullptr ? reason : "no reply within the allowance") +
                  "): the service must speak TLS 1.3");
  }
  // Polite end; nothing was posted.
  SSL_shutdown(ssl.get());
  return passed("tls: " + std::string(SSL_get_version(ssl.get())) + " with " + host +
                ", certificate and host name verified against the bundle");
}

}  // namespace ostrel::check

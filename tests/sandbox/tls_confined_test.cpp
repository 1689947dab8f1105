// The TLS step runs after confinement: everything OpenSSL does on first use of a context
// made before confinement (seeding its generator, key exchange, signature and certificate
// checks, record protection) must be possible inside the sandbox. Client and server talk
// through an in-memory pair, so only the library's own system calls are exercised.
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <string>

#include "tests/sandbox/child.h"

namespace ostrel::test {
namespace {

constexpr char kHost[] = "service.ostrel.test";

struct Free {
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
  void operator()(SSL* p) const { SSL_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Free>;

// A self-signed certificate for kHost, valid from an hour ago to an hour from now.
Owned<X509> certificateFor(EVP_PKEY* key) {
  Owned<X509> cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(kHost), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert.get(), cert.get(), nullptr, nullptr, 0);
  X509_EXTENSION* alt =
      X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "DNS:service.ostrel.test");
  if (alt == nullptr) return nullptr;
  X509_add_ext(cert.get(), alt, -1);
  X509_EXTENSION_free(alt);
  if (X509_sign(cert.get(), key, EVP_sha256()) == 0) return nullptr;
  return cert;
}

Owned<SSL_CTX> tls13(const SSL_METHOD* method) {
  Owned<SSL_CTX> context(SSL_CTX_new(method));
  if (!context) return nullptr;
  SSL_CTX_set_min_proto_version(context.get(), TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(context.get(), TLS1_3_VERSION);
  return context;
}

// Runs in the confined child; 0 when a verified handshake and one record in each direction
// succeeded, else the number of the step that failed.
int exchangedInsideSandbox(SSL_CTX* clientContext, SSL_CTX* serverContext) {
  Owned<SSL> client(SSL_new(clientContext));
  Owned<SSL> server(SSL_new(serverContext));
  if (!client || !server) return 1;
  BIO* clientEnd = nullptr;
  BIO* serverEnd = nullptr;
  if (BIO_new_bio_pair(&clientEnd, 0, &serverEnd, 0) != 1) return 2;
  SSL_set_bio(client.get(), clientEnd, clientEnd);
  SSL_set_bio(server.get(), serverEnd, serverEnd);
  if (SSL_set_tlsext_host_name(client.get(), kHost) != 1) return 3;
  if (SSL_set1_host(client.get(), kHost) != 1) return 3;
  SSL_set_connect_state(client.get());
  SSL_set_accept_state(server.get());
  bool clientDone = false, serverDone = false;
  for (int round = 0; round < 20 && !(clientDone && serverDone); ++round) {
    clientDone = clientDone || SSL_do_handshake(client.get()) == 1;
    serverDone = serverDone || SSL_do_handshake(server.get()) == 1;
  }
  if (!clientDone || !serverDone) return 4;
  if (SSL_get_verify_result(client.get()) != X509_V_OK) return 5;
  std::size_t moved = 0;
  char got[8] = {};
  if (SSL_write_ex(client.get(), "ping", 4, &moved) != 1 || moved != 4) return 6;
  if (SSL_read_ex(server.get(), got, sizeof got, &moved) != 1) return 7;
  if (std::string(got, moved) != "ping") return 7;
  if (SSL_write_ex(server.get(), "pong", 4, &moved) != 1 || moved != 4) return 8;
  if (SSL_read_ex(client.get(), got, sizeof got, &moved) != 1) return 9;
  if (std::string(got, moved) != "pong") return 9;
  return 0;
}

TEST(ConfinedTls, VerifiedHandshakeAndRecordsWorkInsideTheSandbox) {
  const Ended ended = inChild([] {
    // Before confinement, as the relay does: library set-up without its configuration
    // file, and the contexts with their trust anchor.
    if (OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) != 1) return 250;
    Owned<EVP_PKEY> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!key) return 251;
    Owned<X509> cert = certificateFor(key.get());
    Owned<SSL_CTX> serverContext = tls13(TLS_server_method());
    Owned<SSL_CTX> clientContext = tls13(TLS_client_method());
    if (!cert || !serverContext || !clientContext) return 252;
    if (SSL_CTX_use_certificate(serverContext.get(), cert.get()) != 1) return 253;
    if (SSL_CTX_use_PrivateKey(serverContext.get(), key.get()) != 1) return 253;
    X509_STORE* anchors = SSL_CTX_get_cert_store(clientContext.get());
    if (X509_STORE_add_cert(anchors, cert.get()) != 1) return 254;
    SSL_CTX_set_verify(clientContext.get(), SSL_VERIFY_PEER, nullptr);
    if (!confinedBy()) return 255;
    const int failedStep = exchangedInsideSandbox(clientContext.get(), serverContext.get());
    // Like the relay returning from main: the library's clean-up at exit runs confined too.
    serverContext.reset();
    clientContext.reset();
    std::exit(failedStep);
  });
  EXPECT_TRUE(ended.exited) << "signal " << ended.signal;
  EXPECT_EQ(ended.status, 0) << "the failed step";
}

}  // namespace
}  // namespace ostrel::test

// The context's anchors, found on demand, against the library loading the whole CA file:
// for every bundle and chain, both must come to the same verdict, the way the relay
// verifies (TLS 1.3, the peer's chain and the service host name).
#include <arpa/inet.h>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ostrel/config.h"
#include "relay/tls/context.h"
#include "tests/fixtures/pki/pki.h"
#include "tests/fixtures/tls/tls_server.h"
#include "tests/support/namespace.h"

namespace {

using namespace ostrel::test;

constexpr char kSystemBundle[] = "/etc/ssl/certs/ca-certificates.crt";

struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// The defaults describe a CA file that did not load. Comparison covers all three fields, so two
// refusals for different reasons are not the same verdict.
struct Verdict {
  bool context = false;   // the CA file loaded
  bool accepted = false;  // the handshake completed
  long verifyResult = X509_V_OK;

  bool operator==(const Verdict&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Verdict& v) {
  if (!v.context) return out << "no context";
  return out << (v.accepted ? "accepted" : "refused") << " ("
             << X509_verify_cert_error_string(v.verifyResult) << ")";
}

// The relay's context with the anchors loaded the way it always was.
std::shared_ptr<ssl_ctx_st> wholeFileLoaded(const std::string& file) {
  // The shared pointer carries SSL_CTX_free as its deleter, so the early return below releases a
  // half-configured context too.
  std::shared_ptr<ssl_ctx_st> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!context || SSL_CTX_set_min_proto_version(context.get(), TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(context.get(), TLS1_3_VERSION) != 1 ||
      SSL_CTX_load_verify_file(context.get(), file.c_str()) != 1) {
    return nullptr;
  }
  // Without SSL_VERIFY_PEER a client completes the handshake even when the chain fails, and
  // `accepted` would say nothing about the anchors.
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_session_cache_mode(context.get(), SSL_SESS_CACHE_OFF);
  return context;
}

// One handshake with a server presenting `identity` on loopback port 443.
Verdict handshake(const std::shared_ptr<ssl_ctx_st>& context, const Identity& identity) {
  Verdict verdict;
  verdict.context = context != nullptr;
  // With no context there is nothing to connect with, so no server is started and the verdict
  // keeps its defaults.
  if (!context) return verdict;
  ServerScript script;
  script.identity = identity;
  ScriptedServer server = scriptedServer(script);
  EXPECT_GT(server.pid, 0);
  ostrel::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(443);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Bounds a read at 10 seconds, so a server that falls silent fails the case instead of hanging
  // the run.
  const timeval limit{10, 0};
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  // Tried once, without a retry, so the server must already be listening when scriptedServer
  // returns.
  EXPECT_EQ(connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(context.get()));
  const std::string host(ostrel::config::kServiceHost);
  // SSL_set_tlsext_host_name just sends the name to the server; SSL_set1_host is what has the
  // certificate checked against it. Without the latter the case "another host name" would be
  // accepted.
  EXPECT_TRUE(ssl && SSL_set_fd(ssl.get(), fd.get()) == 1 &&
              SSL_set_tlsext_host_name(ssl.get(), host.c_str()) == 1 &&
              SSL_set1_host(ssl.get(), host.c_str()) == 1);
  ERR_clear_error();
  verdict.accepted = SSL_connect(ssl.get()) == 1;
  // Read while `ssl` still exists. SSL_set_fd leaves the socket to its owner, so `ssl` is freed
  // first and `fd` is reset after it, before the server is passed to seenBy.
  verdict.verifyResult = SSL_get_verify_result(ssl.get());
  ssl.reset();
  fd.reset();
  seenBy(server);
  return verdict;
}

// A file that cannot be opened gives an empty string, which the verdict test takes as having no
// system bundle.
std::string fileText(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

// `pem` with one character of its first certificate's base64 replaced.
std::string withBase64(std::string pem, std::size_t lineAfterBegin, std::size_t column, char c) {
  std::size_t at = pem.find('\n');
  for (std::size_t i = 1; i < lineAfterBegin; ++i)
    at = pem.find('\n', at + 1);
  pem[at + 1 + column] = c;
  return pem;
}

// `expected` is what the library's own loading must give; the context under test is then held to
// that result.
struct Case {
  const char* what;
  std::string bundle;
  Identity server;
  Verdict expected;
};

std::vector<Case> cases() {
  const Pki& pki = testPki();
  const TrustChains& chains = trustChains();
  const Verdict accepted{true, true, X509_V_OK};
  auto refused = [](long result) { return Verdict{true, false, result}; };
  // Stands for bundles the library refuses to load as a whole: an empty one, and one with an
  // undecodable entry, even when a good certificate comes before it.
  const Verdict noContext{};
  // The root with its first DER bytes re-encoded: "MIIB" opens a SEQUENCE with a two-byte
  // length, "MIAB" an indefinite length; a "!" is no base64 at all.
  const std::string root = pki.root;
  const std::string afterBegin = root.substr(root.find('\n') + 1);
  // The twin roots show why file order matters. With a key identifier in the leaf, both orders are
  // accepted. Without one, twinA first ends in a signature failure and twinB first is accepted, so
  // an index that reordered its anchors would change the verdict. The cross-signed chain has to
  // pass with either of its two roots alone, and fail with neither.
  return {
      {"trusted root", pki.root, pki.service, accepted},
      {"root and an intermediate the server sends", pki.root, chains.viaIntermediate, accepted},
      {"root outside the bundle", pki.root, pki.outsider,
       refused(X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY)},
      {"expired leaf", pki.root, pki.expired, refused(X509_V_ERR_CERT_HAS_EXPIRED)},
      {"another host name", pki.root, pki.otherName, refused(X509_V_ERR_HOSTNAME_MISMATCH)},
      {"subject encoded unlike the issuer field", chains.encodedRoot, chains.underEncodedRoot,
       accepted},
      {"twin roots, key identifier, signer last", chains.twinA + chains.twinB, chains.underTwinB,
       accepted},
      {"twin roots, key identifier, signer first", chains.twinB + chains.twinA, chains.underTwinB,
       accepted},
      {"twin roots, no key identifier, signer last", chains.twinA + chains.twinB,
       chains.underTwinBWithoutKeyId, refused(X509_V_ERR_CERT_SIGNATURE_FAILURE)},
      {"twin roots, no key identifier, signer first", chains.twinB + chains.twinA,
       chains.underTwinBWithoutKeyId, accepted},
      {"cross-signed: the new root trusted", chains.newRoot, chains.crossSigned, accepted},
      {"cross-signed: only the old root trusted", chains.oldRoot, chains.crossSigned, accepted},
      {"cross-signed: neither root", pki.root, chains.crossSigned,
       refused(X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY)},
      {"text between certificates", "# anchors\n" + chains.twinA + "\nnot PEM\n" + pki.root,
       pki.service, accepted},
      {"a private key block too", pki.root + pki.service.key, pki.service, accepted},
      {"empty bundle", "", pki.service, noContext},
      {"damaged entry: not base64", chains.twinA + withBase64(root, 3, 10, '!'), pki.service,
       noContext},
      {"damaged entry: DER length", chains.twinA + withBase64(root, 1, 2, 'A'), pki.service,
       noContext},
      // The library ends the body at the next marker line and keeps the certificate.
      {"damaged entry: no end line", root.substr(0, root.find("-----END")) + chains.twinA,
       pki.service, accepted},
      {"damaged entry: cut short",
       root.substr(0, root.size() / 2) + "\n-----END CERTIFICATE-----\n", pki.service, noContext},
  };
}

class AnchorVerdict : public testing::Test {
 protected:
  // Read once, before the cases of this suite change what paths show with `placed` and `removed`.
  static void SetUpTestSuite() { systemBundle_ = fileText(kSystemBundle); }
  static std::string systemBundle_;
};
std::string AnchorVerdict::systemBundle_;

// Each row runs with its bundle alone and again behind the system bundle, where the wanted anchors
// must be found among many others.
TEST_F(AnchorVerdict, SameAsLoadingTheWholeFile) {
  const std::string file = ostrel::config::kCaBundle;
  for (const Case& c : cases()) {
    for (const bool amid : {false, true}) {
      // An empty bundle put behind the system one would be just the system bundle, which loads,
      // while the row expects no context.
      if (amid && (systemBundle_.empty() || c.bundle.empty())) continue;
      SCOPED_TRACE(std::string(c.what) + (amid ? ", amid the system bundle" : ""));
      // Must succeed before going on, or the contexts would be built from the previous row's file.
      // The file then stays as it is through both handshakes.
      ASSERT_TRUE(placed(file, amid ? systemBundle_ + c.bundle : c.bundle));
      const Verdict reference = handshake(wholeFileLoaded(file), c.server);
      const Verdict onDemand = handshake(ostrel::tavrin::trusted(file), c.server);
      // Pins the reference to the table as well, so that two loaders agreeing on a wrong verdict
      // do not pass.
      EXPECT_EQ(reference, c.expected) << "the table's expectation";
      EXPECT_EQ(onDemand, reference);
    }
  }
}

TEST_F(AnchorVerdict, FilesThatDoNotLoadStillDoNot) {
  const std::string file = ostrel::config::kCaBundle;
  ASSERT_TRUE(removed(file));
  EXPECT_EQ(wholeFileLoaded(file), nullptr);
  EXPECT_EQ(ostrel::tavrin::trusted(file), nullptr) << "missing";
  const std::string directory = file + ".d";
  // The directory must be new, since mkdir fails on one that exists; it is removed again after the
  // two checks.
  ASSERT_EQ(mkdir(directory.c_str(), 0755), 0);
  EXPECT_EQ(wholeFileLoaded(directory), nullptr);
  EXPECT_EQ(ostrel::tavrin::trusted(directory), nullptr) << "a directory";
  rmdir(directory.c_str());
  // The file was removed above, so it is placed again with a good root: what can stop it from
  // loading now is its mode and nothing in its contents.
  ASSERT_TRUE(placed(file, testPki().root));
  ASSERT_EQ(chmod(file.c_str(), 0), 0);
  // Root reads it all the same; a process without the capability cannot.
  const bool readable = access(file.c_str(), R_OK) == 0;
  // Both loaders are held to what the process can really read and not to the mode bits, so for
  // root they must succeed on a file of mode 0.
  EXPECT_EQ(wholeFileLoaded(file) != nullptr, readable);
  EXPECT_EQ(ostrel::tavrin::trusted(file) != nullptr, readable) << "unreadable";
}

}  // namespace

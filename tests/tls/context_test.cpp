// The client context: where its trust comes from, what it refuses to build, and that the
// library's configuration file has no say.
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ostrel/config.h"
#include "relay/tls/context.h"
#include "tests/fixtures/pki/pki.h"
#include "tests/support/process.h"

// Counts contexts made (the test binary wraps SSL_CTX_new).
namespace {
int g_contextsMade = 0;
}
extern "C" SSL_CTX* __real_SSL_CTX_new(const SSL_METHOD* method);
extern "C" SSL_CTX* __wrap_SSL_CTX_new(const SSL_METHOD* method) {
  ++g_contextsMade;
  return __real_SSL_CTX_new(method);
}

namespace {

using ostrel::tavrin::trusted;

const std::string kBundle = ostrel::config::kCaBundle;
const std::string kBundleDirectory = kBundle.substr(0, kBundle.rfind('/'));

void writeFile(const std::string& path, const std::string& contents) {
  ostrel::UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  ASSERT_TRUE(fd.valid()) << path;
  ASSERT_EQ(write(fd.get(), contents.data(), contents.size()),
            static_cast<ssize_t>(contents.size()));
}

class Context : public testing::Test {
 protected:
  // A private, empty bundle directory in this test's own mount namespace.
  void SetUp() override {
    mkdir(kBundleDirectory.c_str(), 0755);
    ASSERT_EQ(mount("tmpfs", kBundleDirectory.c_str(), "tmpfs", 0, "mode=0755,size=1m"), 0);
    g_contextsMade = 0;
  }
  void TearDown() override { umount2(kBundleDirectory.c_str(), MNT_DETACH); }
};

TEST_F(Context, NoBundleGivesNothingAndMakesNoContext) {
  EXPECT_EQ(trusted({}), nullptr);
  EXPECT_EQ(g_contextsMade, 0);
}

TEST_F(Context, BundleThatDoesNotLoadGivesNothing) {
  const ostrel::test::Pki& pki = ostrel::test::testPki();
  struct Case {
    const char* what;
    std::string contents;
  };
  const Case cases[] = {
      {"empty", ""},
      {"not PEM", "hello\n"},
      {"truncated certificate", pki.root.substr(0, pki.root.size() / 2)},
      {"key only", pki.service.key},
  };
  for (const Case& c : cases) {
    writeFile(kBundle, c.contents);
    g_contextsMade = 0;
    EXPECT_EQ(trusted({}), nullptr) << c.what;
    EXPECT_EQ(g_contextsMade, 1) << c.what << ": the existence test passes, loading fails";
  }
  // Exists but cannot be read as a file.
  unlink(kBundle.c_str());
  ASSERT_EQ(mkdir(kBundle.c_str(), 0755), 0);
  EXPECT_EQ(trusted({}), nullptr);
  rmdir(kBundle.c_str());
  // A named file is not tested for existence first: loading it fails.
  g_contextsMade = 0;
  EXPECT_EQ(trusted(kBundleDirectory + "/missing.pem"), nullptr);
  EXPECT_EQ(g_contextsMade, 1);
}

X509* certificateOf(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return cert;
}

TEST_F(Context, TrustsExactlyTheBundleWithTls13Only) {
  const ostrel::test::Pki& pki = ostrel::test::testPki();
  writeFile(kBundle, pki.root + ostrel::test::trustChains().twinA);
  X509* leaf = certificateOf(pki.service.certificate);
  X509* root = certificateOf(pki.root);
  ASSERT_TRUE(leaf && root);
  for (const std::string& path : {std::string(), kBundle}) {
    const auto context = trusted(path);
    ASSERT_NE(context, nullptr) << path;
    EXPECT_EQ(SSL_CTX_get_min_proto_version(context.get()), TLS1_3_VERSION);
    EXPECT_EQ(SSL_CTX_get_max_proto_version(context.get()), TLS1_3_VERSION);
    EXPECT_EQ(SSL_CTX_get_verify_mode(context.get()), SSL_VERIFY_PEER);
    EXPECT_EQ(SSL_CTX_get_session_cache_mode(context.get()), SSL_SESS_CACHE_OFF);
    // No anchor is parsed before verification asks for one; then only the one it names.
    X509_STORE* store = SSL_CTX_get_cert_store(context.get());
    EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(store)), 0);
    X509_STORE_CTX* verification = X509_STORE_CTX_new();
    ASSERT_EQ(X509_STORE_CTX_init(verification, store, leaf, nullptr), 1);
    X509* issuer = nullptr;
    EXPECT_EQ(X509_STORE_CTX_get1_issuer(&issuer, verification, leaf), 1);
    EXPECT_TRUE(issuer != nullptr && X509_cmp(issuer, root) == 0);
    EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(store)), 1);
    X509_free(issuer);
    X509_STORE_CTX_free(verification);
  }
  X509_free(leaf);
  X509_free(root);
}

TEST(ContextConfiguration, FileNamedInTheEnvironmentHasNoEffect) {
  char scratch[] = "/tmp/ostrel-context-test-XXXXXX";
  ASSERT_NE(mkdtemp(scratch), nullptr);
  const std::string directory = scratch;
  const std::string conf = directory + "/openssl.cnf";
  const std::string bundle = directory + "/root.pem";
  writeFile(bundle, ostrel::test::testPki().root);
  // Visible when read: the client would offer a single, rarely enabled cipher suite.
  writeFile(conf,
            "openssl_conf = conf\n[conf]\nssl_conf = ssl\n[ssl]\nsystem_default = defaults\n"
            "[defaults]\nCiphersuites = TLS_AES_128_CCM_8_SHA256\n");
  auto suites = [&](const char* mode) {
    ostrel::test::Launch launch;
    launch.program = OSTREL_CONTEXT_PROBE;
    launch.args = {mode, bundle};
    launch.environment = {"OPENSSL_CONF=" + conf};
    const auto outcome = ostrel::test::run(launch);
    EXPECT_TRUE(outcome.exited && outcome.status == 0) << outcome.err;
    return outcome.out;
  };
  // The control: a library that reads its configuration does pick the file up.
  EXPECT_EQ(suites("configured"), "TLS_AES_128_CCM_8_SHA256\n");
  EXPECT_EQ(suites("trusted"),
            "TLS_AES_256_GCM_SHA384\nTLS_CHACHA20_POLY1305_SHA256\nTLS_AES_128_GCM_SHA256\n");
  unlink(conf.c_str());
  unlink(bundle.c_str());
  rmdir(directory.c_str());
}

}  // namespace

#include "platform/codesign/codesign.h"

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509_vfy.h>

#include "common/procfs.h"
#include "common/unique_fd.h"
#include "platform/codesign/embedded_anchor.h"
#include "platform/codesign/image_file.h"
#include "platform/codesign/requirement.h"
#include "platform/codesign/verification.h"

namespace ostrel::codesign {

namespace {

// The anchor compiled into this program, decoded and its self-signature checked once: it is
// part of the program, not input. The first call into OpenSSL comes first, without its
// configuration file, so that what verification accepts depends on this build alone,
// never on the system's OpenSSL settings.
X509* embeddedAnchorCertificate() {
  static const X509Ptr anchor = [] {
    if (OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) != 1) return X509Ptr();
    return decodedAnchor(embeddedAnchor());
  }();
  return anchor.get();
}

// The parts of a check that need no input, run once on the anchor alone: the digest, a
// chain verification, an encoding. Their first use fetches methods and touches library
// code for the first time; paid here, it is not paid by the first check.
void warmedUp(X509* anchor) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  X509_digest(anchor, EVP_sha256(), digest, &size);
  StorePtr store(X509_STORE_new());
  StoreContextPtr context(X509_STORE_CTX_new());
  if (!store || !context || X509_STORE_add_cert(store.get(), anchor) != 1) return;
  if (X509_STORE_CTX_init(context.get(), store.get(), anchor, nullptr) != 1) return;
  X509_STORE_CTX_set_default(context.get(), "smime_sign");
  X509_verify_cert(context.get());
  unsigned char* encoding = nullptr;
  if (i2d_X509(anchor, &encoding) > 0) OPENSSL_free(encoding);
}

// The file process pid executed, through a trusted procfs: the inode itself, whatever its
// path holds now. A procfs of this process's own PID namespace, so the number is that child.
UniqueFd executableOf(pid_t pid) {
  if (pid <= 0) return {};
  char name[16];
  const int length = std::snprintf(name, sizeof name, "%d", static_cast<int>(pid));
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof name) return {};
  const UniqueFd process = procfsOpened(procfsRoot(), name, O_PATH | O_DIRECTORY);
  if (!process.valid()) return {};
  return UniqueFd(openat(process.get(), "exe", O_RDONLY | O_CLOEXEC | O_NOCTTY));
}

}  // namespace

bool prepared() {
  static const bool ready = [] {
    X509* anchor = embeddedAnchorCertificate();
    if (anchor == nullptr) return false;
    warmedUp(anchor);
    return true;
  }();
  return ready;
}

bool preparedForLaunches() {
  // The first initialisation of a stage decides it: later calls that would load the
  // strings or the names find the stage done.
  const uint64_t quiet = OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS |
                         OPENSSL_INIT_NO_ATEXIT | OPENSSL_INIT_NO_ADD_ALL_CIPHERS;
  return OPENSSL_init_crypto(quiet, nullptr) == 1 && prepared();
}

Requirement* compiledRequirement(std::string_view text) {
  return compiledAgainst(text, embeddedAnchorCertificate()).release();
}

bool fileSatisfies(const char* path, const Requirement& requirement) {
  if (path == nullptr) return false;
  const auto image = imageRead(path);
  return image && refusalFor(image->view(), requirement) == Refusal::kNone;
}

bool imageSatisfies(int image, const Requirement& requirement) {
  // A sealed file is looked at in place; any other is read once into a snapshot.
  if (const auto sealed = sealedView(image))
    return refusalFor(sealed->bytes, requirement) == Refusal::kNone;
  const auto bytes = imageRead(image);
  return bytes && refusalFor(bytes->view(), requirement) == Refusal::kNone;
}

bool processRunsImage(pid_t pid, int image) {
  const UniqueFd running = executableOf(pid);
  struct stat ran {
  }, checked{};
  if (!running.valid() || fstat(running.get(), &ran) != 0 || fstat(image, &checked) != 0)
    return false;
  if (ran.st_dev != checked.st_dev || ran.st_ino != checked.st_ino) return false;
  const int seals = fcntl(running.get(), F_GET_SEALS);
  return seals >= 0 && (seals & kImageSeals) == kImageSeals;
}

bool processSatisfies(pid_t pid, const Requirement& requirement) {
  const UniqueFd running = executableOf(pid);
  return running.valid() && imageSatisfies(running.get(), requirement);
}

void released(Requirement* requirement) { delete requirement; }

}  // namespace ostrel::codesign

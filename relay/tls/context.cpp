#include "relay/tls/context.h"

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/unique_fd.h"
#include "ostrel/config.h"
#include "relay/tls/anchor_index.h"
#include "relay/tls/anchor_lookup.h"

namespace ostrel::tavrin {
namespace {

// Far above any system bundle; a larger file is left to the library's loader.
constexpr off_t kLargestIndexedBundle = 4 * 1024 * 1024;

// The whole file; nothing when it cannot be read, is larger than the limit or is not the
// size it was when opened (then the library's loader decides).
BundleBytes bundleBytes(const std::string& path) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat status {};
  if (!file.valid() || fstat(file.get(), &status) != 0 || status.st_size > kLargestIndexedBundle)
    return {};
  // One byte beyond the size only tells that the file has grown.
  const std::size_t expected = static_cast<std::size_t>(status.st_size);
  BundleBytes bytes(expected + 1);
  std::size_t filled = 0;
  while (filled <= expected) {
    const ssize_t got = ::read(file.get(), bytes.data() + filled, bytes.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return {};
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  if (filled != expected) return {};
  bytes.resize(filled);
  return bytes;
}

// The anchors of the CA file: indexed and parsed on demand when the whole file is plain
// PEM certificates, else loaded by the library exactly as it always was (which also
// decides every missing, unreadable, empty or damaged file).
bool anchorsLoaded(SSL_CTX* context, const std::string& file) {
  AnchorIndex index = indexedAnchors(bundleBytes(file));
  if (index.anchors.empty()) return SSL_CTX_load_verify_file(context, file.c_str()) == 1;
  return anchorsAttached(SSL_CTX_get_cert_store(context), std::move(index));
}

}  // namespace

bool librarySetForOneExchange() {
  // Each of these settings holds only when it comes with the library's first set-up.
  constexpr std::uint64_t kSettings =
      OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ATEXIT | OPENSSL_INIT_NO_LOAD_SSL_STRINGS |
      OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_NO_ADD_ALL_CIPHERS;
  return OPENSSL_init_ssl(kSettings, nullptr) == 1;
}

// Everything that could touch a file happens here, before confinement: the library set-up
// (without its configuration file), the one calendar conversion, and the CA file.
std::shared_ptr<ssl_ctx_st> trusted(std::string_view path) {
  if (OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) != 1) return nullptr;
  const std::time_t epoch = 0;
  std::tm converted{};
  if (OPENSSL_gmtime(&epoch, &converted) == nullptr) return nullptr;

  std::string file(path);
  if (file.empty() && access(config::kCaBundle, F_OK) == 0) file = config::kCaBundle;
  if (file.empty()) return nullptr;

  // Owned from the moment it exists: every failure below frees it by letting go.
  std::shared_ptr<ssl_ctx_st> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!context) return nullptr;
  if (SSL_CTX_set_min_proto_version(context.get(), TLS1_3_VERSION) != 1) return nullptr;
  if (SSL_CTX_set_max_proto_version(context.get(), TLS1_3_VERSION) != 1) return nullptr;
  if (!anchorsLoaded(context.get(), file)) return nullptr;
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_session_cache_mode(context.get(), SSL_SESS_CACHE_OFF);
  return context;
}

}  // namespace ostrel::tavrin

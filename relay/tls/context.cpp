#include "relay/tls/context.h"

#include <ctime>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <string>
#include <unistd.h>

#include "ostrel/config.h"

namespace ostrel::tavrin {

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
  if (SSL_CTX_load_verify_file(context.get(), file.c_str()) != 1) return nullptr;
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_session_cache_mode(context.get(), SSL_SESS_CACHE_OFF);
  return context;
}

}  // namespace ostrel::tavrin

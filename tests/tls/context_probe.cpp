// context_probe MODE BUNDLE: prints the TLS 1.3 suites a context from `trusted` offers.
// MODE "configured" first lets the library read its configuration file, as a control.
#include <cstdio>
#include <cstring>
#include <openssl/ssl.h>

#include "relay/tls/context.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  if (std::strcmp(argv[1], "configured") == 0 &&
      OPENSSL_init_ssl(OPENSSL_INIT_LOAD_CONFIG, nullptr) != 1) {
    return 1;
  }
  const auto context = ostrel::tavrin::trusted(argv[2]);
  if (!context) return 1;
  STACK_OF(SSL_CIPHER)* suites = SSL_CTX_get_ciphers(context.get());
  for (int i = 0; i < sk_SSL_CIPHER_num(suites); ++i) {
    const SSL_CIPHER* suite = sk_SSL_CIPHER_value(suites, i);
    const char* name = SSL_CIPHER_get_name(suite);
    if (std::strncmp(name, "TLS_", 4) == 0) std::printf("%s\n", name);
  }
  return 0;
}

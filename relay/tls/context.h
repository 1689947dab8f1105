// The relay's one TLS client context: TLS 1.3 only, verified against one CA file.
#pragma once

#include <memory>
#include <string_view>

struct ssl_ctx_st;

namespace ostrel::tavrin {

// For the relay alone, before trusted(): sets the library up without its error texts (the
// relay prints none), its configuration file, its table of cipher names (TLS fetches its
// ciphers from the provider; the digest names stay, certificate verification looks them
// up) or its clean-up at exit (the process ends straight after the exchange, and the
// kernel reclaims everything at once). False when the library cannot be set up; trusted()
// then fails as well. Not for `ostrel-host --check`, which prints the library's reasons.
bool librarySetForOneExchange();

// The complete client context, or null. An empty path selects the build's CA bundle.
// Must run before confinement: it reads the CA file.
std::shared_ptr<ssl_ctx_st> trusted(std::string_view path);

}  // namespace ostrel::tavrin

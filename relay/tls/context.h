// The relay's one TLS client context: TLS 1.3 only, verified against one CA file.
#pragma once

#include <memory>
#include <string_view>

struct ssl_ctx_st;

namespace ostrel::tavrin {

// The complete client context, or null. An empty path selects the build's CA bundle.
// Must run before confinement: it reads the CA file.
std::shared_ptr<ssl_ctx_st> trusted(std::string_view path);

}  // namespace ostrel::tavrin

#include "relay/tls/context.h"

namespace ostrel::tavrin {

// Not yet implemented: no context, so the relay reports no answer.
std::shared_ptr<ssl_ctx_st> trusted(std::string_view) { return nullptr; }

}  // namespace ostrel::tavrin

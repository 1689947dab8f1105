#include "relay/tls/exchange.h"

namespace ostrel::tavrin {

// Not yet implemented: no answer.
std::vector<std::uint8_t> exchange(const Address&, std::string_view,
                                   const std::shared_ptr<ssl_ctx_st>&,
                                   const std::vector<std::uint8_t>&, std::uint16_t, std::int32_t,
                                   std::int32_t) {
  return {};
}

}  // namespace ostrel::tavrin

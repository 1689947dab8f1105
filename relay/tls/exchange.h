// The one HTTPS request/answer exchange with the service.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "relay/address.h"

struct ssl_ctx_st;

namespace ostrel::tavrin {

// Posts the request record to host at address:port over TLS 1.3 and returns the 409-byte
// answer body of a strictly formed, cleanly closed response; empty on any failure.
std::vector<std::uint8_t> exchange(const Address& address, std::string_view host,
                                   const std::shared_ptr<ssl_ctx_st>& context,
                                   const std::vector<std::uint8_t>& request, std::uint16_t port,
                                   std::int32_t phaseAllowance, std::int32_t totalAllowance);

}  // namespace ostrel::tavrin

// Name resolution over TCP, without the platform resolver.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "relay/address.h"

namespace ostrel::tavrin {

// The A then AAAA addresses of name from the first server that yields any, asking each
// server in turn on one connection within a fresh phase allowance and the shared total. A
// server that closes cleanly after its complete A answer is asked AAAA once more on a
// second connection, within the same allowances.
std::vector<Address> resolve(const std::vector<Address>& servers, std::string_view name,
                             std::uint16_t port, std::int32_t phaseAllowance,
                             std::int32_t totalAllowance);

}  // namespace ostrel::tavrin

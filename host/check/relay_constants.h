// The relay's fixed ports and allowances, so that the checks ask exactly what it will.
// They must stay equal to the relay's own (relay/main.cpp).
#pragma once

#include <cstdint>

namespace ostrel::host::check {

inline constexpr std::uint16_t kNameserverPort = 53;
inline constexpr std::int32_t kResolvePhase = 2000;
inline constexpr std::int32_t kResolveTotal = 6000;
inline constexpr std::uint16_t kServicePort = 443;
inline constexpr std::int32_t kExchangePhase = 10000;
inline constexpr std::int32_t kExchangeTotal = 30000;

}  // namespace ostrel::host::check

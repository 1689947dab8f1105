// The relay's fixed ports and allowances (milliseconds), shared with `ostrel-host --check`
// so that it asks exactly what the relay will.
#pragma once

#include <cstdint>

namespace ostrel::tavrin {

inline constexpr std::uint16_t kNameserverPort = 53;
inline constexpr std::int32_t kResolvePhase = 2000;
inline constexpr std::int32_t kResolveTotal = 6000;
inline constexpr std::uint16_t kServicePort = 443;
inline constexpr std::int32_t kExchangePhase = 10000;
inline constexpr std::int32_t kExchangeTotal = 30000;

}  // namespace ostrel::tavrin

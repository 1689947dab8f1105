// One network address as the relay passes it around: a family flag and 16 bytes.
#pragma once

#include <array>
#include <cstdint>

namespace ostrel {

struct Address {
  std::uint8_t family = 0;  // 0 = IPv4 (first 4 bytes used, rest zero), 1 = IPv6
  std::array<std::uint8_t, 16> bytes{};

  friend bool operator==(const Address&, const Address&) = default;
};
static_assert(sizeof(Address) == 17);

}  // namespace ostrel

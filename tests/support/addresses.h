// Expected addresses, written the way the tests read them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>

#include "relay/address.h"

namespace ostrel::test {

inline Address v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  Address address;
  address.bytes = {a, b, c, d};
  return address;
}

inline Address v6(std::initializer_list<std::uint8_t> bytes) {
  Address address;
  address.family = 1;
  std::copy(bytes.begin(), bytes.end(), address.bytes.begin());
  return address;
}

}  // namespace ostrel::test

#include "relay/dns/message.h"

namespace ostrel::tavrin {

// Not yet implemented: no query can be built, so nothing is resolved.
std::vector<std::uint8_t> dnsQuery(std::string_view, RecordType, std::uint16_t) { return {}; }

std::vector<Address> dnsAnswer(std::span<const std::uint8_t>, std::string_view, RecordType,
                               std::uint16_t) {
  return {};
}

}  // namespace ostrel::tavrin

#include "relay/dns/resolve.h"

namespace ostrel::tavrin {

// Not yet implemented: resolves nothing.
std::vector<Address> resolve(const std::vector<Address>&, std::string_view, std::uint16_t,
                             std::int32_t, std::int32_t) {
  return {};
}

}  // namespace ostrel::tavrin

#include "relay/dns/resolver_config.h"

namespace ostrel::tavrin {

// Not yet implemented: no nameservers, so the relay reports no answer.
std::vector<Address> systemNameservers() { return {}; }

std::vector<Address> nameservers(std::string_view) { return {}; }

}  // namespace ostrel::tavrin

// The nameservers the relay may ask: read once from the system resolver configuration.
#pragma once

#include <string_view>
#include <vector>

#include "relay/address.h"

namespace ostrel::tavrin {

// At most three nameserver addresses from /etc/resolv.conf, in file order; empty when
// the file is missing, unreadable or names none.
std::vector<Address> systemNameservers();

// The nameserver lines of configuration text: strict literals only, at most three.
std::vector<Address> nameservers(std::string_view text);

}  // namespace ostrel::tavrin

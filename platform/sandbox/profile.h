// The one profile form the sandbox understands: deny by default, allow outgoing TCP to a
// list of ports. Nothing else is a profile.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace ostrel::sandbox {

// The ports of
//   "(version 1)\n(deny default)\n(allow network-outbound\n"
//   followed by one or more "  (remote tcp \"*:PORT\")" lines, the last closed by an extra ")",
//   each line ending in "\n",
// in the order listed. PORT is 1 to 65535 in decimal without leading zeros. Any other text,
// including trailing text or a missing final newline, yields an empty list.
std::vector<std::uint16_t> profilePorts(std::string_view profile);

}  // namespace ostrel::sandbox

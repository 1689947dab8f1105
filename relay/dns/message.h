// DNS messages in DNS-over-TCP framing: one question out, strictly checked addresses in.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "relay/address.h"

namespace ostrel::tavrin {

enum class RecordType : std::uint16_t { A = 1, AAAA = 28 };

// The framed query for one name and type; empty when the name is not acceptable.
std::vector<std::uint8_t> dnsQuery(std::string_view name, RecordType type, std::uint16_t id);

// The addresses a framed response carries for exactly this query; empty when the
// response is rejected or holds no matching record.
std::vector<Address> dnsAnswer(std::span<const std::uint8_t> framed, std::string_view name,
                               RecordType type, std::uint16_t id);

}  // namespace ostrel::tavrin

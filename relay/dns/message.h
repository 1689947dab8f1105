// DNS messages in DNS-over-TCP framing: one question out, strictly checked addresses in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "relay/address.h"

namespace ostrel::tavrin {

// The largest response accepted, the EDNS payload size recommended for avoiding
// fragmentation, and the same message behind its two-byte length prefix.
inline constexpr std::size_t kLargestMessage = 1232;
inline constexpr std::size_t kLengthPrefixSize = 2;
inline constexpr std::size_t kLargestFramed = kLengthPrefixSize + kLargestMessage;

enum class RecordType : std::uint16_t { A = 1, AAAA = 28 };

// The framed query for one name and type; empty when the name is not acceptable.
std::vector<std::uint8_t> dnsQuery(std::string_view name, RecordType type, std::uint16_t id);

// The addresses a framed response carries for exactly this query; empty when the
// response is rejected or holds no matching record.
std::vector<Address> dnsAnswer(std::span<const std::uint8_t> framed, std::string_view name,
                               RecordType type, std::uint16_t id);

}  // namespace ostrel::tavrin

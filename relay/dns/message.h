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

// What a response said, or the first rule of the reader that it breaks. The relay tests only
// for addresses; `ostrel-host --check` names the rest.
enum class DnsVerdict : std::uint8_t {
  kAddresses,      // at least one matching record
  kNoRecord,       // a proper response without a record of the type asked (NODATA)
  kNameError,      // RCODE 3: the name does not exist (NXDOMAIN)
  kServerError,    // another non-zero RCODE (`value`)
  kBadName,        // the name asked is not acceptable
  kFraming,        // the length prefix disagrees with the message, or no whole header
  kOtherId,        // the response's ID (`value`) is not the query's
  kNotResponse,    // QR clear
  kOtherOpcode,    // not a standard query
  kTruncated,      // TC set
  kQuestionCount,  // QDCOUNT (`value`) is not 1
  kOtherQuestion,  // the question is not the one asked
  kBadRecord,      // a record runs past the message or has a malformed name
  kRecordSize,     // a matching record's data length (`value`) is not the address size
};

struct DnsReading {
  std::vector<Address> addresses;
  DnsVerdict verdict = DnsVerdict::kBadName;
  std::uint16_t value = 0;  // the ID, RCODE, count or length the verdict names
};

// dnsAnswer with its verdict.
DnsReading dnsRead(std::span<const std::uint8_t> framed, std::string_view name, RecordType type,
                   std::uint16_t id);

}  // namespace ostrel::tavrin

/*
 * Builds a DNS query for one host name and reads the reply to it, both behind a two-byte length
 * prefix. The asked name and the names in a reply are brought to the same lower-case wire form, so
 * they compare byte for byte. Reading moves one offset through the question and then the answer
 * records, and the first check that fails ends it with a verdict and no addresses.
 */
#include "relay/dns/message.h"

#include <cstddef>
#include <utility>

namespace ostrel::tavrin {
namespace {

constexpr std::size_t kLongestHostName = 253;
constexpr std::size_t kLongestLabel = 63;
constexpr std::size_t kLongestWireName = 255;  // zero byte included
// Bounds the walk in readName: a pointer may lead to itself or form a loop, and this count is what
// ends it.
constexpr int kMostPointers = 16;
constexpr std::size_t kHeaderSize = 12;
// A message that passes this minimum has its whole header, so dnsRead can read the header fields
// without further length tests.
constexpr std::size_t kSmallestFramed = kLengthPrefixSize + kHeaderSize;
constexpr std::uint16_t kClassIn = 1;

std::uint8_t lowered(std::uint8_t byte) {
  return (byte >= 'A' && byte <= 'Z') ? static_cast<std::uint8_t>(byte - 'A' + 'a') : byte;
}

bool hostNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// The caller must have checked that `at + 1` lies inside `bytes`.
std::uint16_t bigEndian16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

void appendBigEndian16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

// The lower-case label form of a host name; empty when the name is not a plain
// letters-digits-hyphens name of 1 to 253 bytes without a final dot.
std::vector<std::uint8_t> wireName(std::string_view name) {
  if (name.empty() || name.size() > kLongestHostName) return {};
  std::vector<std::uint8_t> wire;
  // Each dot gives way to a length byte; the first label's length and the final zero add two.
  // "a.bc" (4 bytes) becomes 1 a 2 b c 0 (6 bytes), so 253 bytes give at most 255.
  wire.reserve(name.size() + 2);
  std::size_t start = 0;
  while (true) {
    std::size_t dot = name.find('.', start);
    std::string_view label =
        name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // An empty label means a leading, doubled or final dot.
    if (label.empty() || label.size() > kLongestLabel) return {};
    wire.push_back(static_cast<std::uint8_t>(label.size()));
    for (char c : label) {
      if (!hostNameByte(c)) return {};
      wire.push_back(lowered(static_cast<std::uint8_t>(c)));
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  wire.push_back(0);
  return wire;
}

// Reads the name at `offset` into `name` (lower case, wire form), following at most 16
// compression pointers. On success `offset` is past the name, or past its first pointer.
// On failure `offset` is unchanged. Every length and pointer is tested before use.
bool readName(std::span<const std::uint8_t> message, std::size_t& offset,
              std::vector<std::uint8_t>& name) {
  name.clear();
  std::size_t p = offset;
  std::size_t afterFirstPointer = 0;
  int pointers = 0;
  while (p < message.size()) {
    const std::uint8_t b = message[p];
    if (b < 0xC0) {
      if (b >= 0x40) return false;  // reserved label types
      if (p + 1 + b > message.size()) return false;
      // Counts the length byte as well, so the closing zero also has to fit in the 255.
      if (name.size() + 1 + b > kLongestWireName) return false;
      name.push_back(b);
      for (std::size_t i = p + 1; i < p + 1 + b; ++i)
        name.push_back(lowered(message[i]));
      if (b == 0) {
        // Without a pointer the name ends after its zero byte; with one, it ends where the first
        // pointer did, however far the walk went from there.
        offset = pointers == 0 ? p + 1 : afterFirstPointer;
        return true;
      }
      p += 1 + b;
      continue;
    }
    if (p + 1 >= message.size()) return false;
    if (pointers == kMostPointers) return false;
    // With the question "a.bc" at 12, the first record starts at 22. A pointer C0 0C there sends p
    // to 12, while the caller goes on at 24.
    if (pointers == 0) afterFirstPointer = p + 2;
    ++pointers;
    p = (static_cast<std::size_t>(b & 0x3F) << 8) | message[p + 1];
  }
  // Reached when a pointer leads past the end or the message stops before the zero byte.
  return false;
}

}  // namespace

std::vector<std::uint8_t> dnsQuery(std::string_view name, RecordType type, std::uint16_t id) {
  const std::vector<std::uint8_t> wire = wireName(name);
  if (wire.empty()) return {};
  std::vector<std::uint8_t> query;
  query.reserve(18 + wire.size());
  // Header 12, type 2 and class 2, without the prefix itself: "a.bc" gives 16 + 6 = 22, in a query
  // of 24 bytes.
  appendBigEndian16(query, static_cast<std::uint16_t>(16 + wire.size()));
  appendBigEndian16(query, id);
  query.push_back(0x01);  // RD: ask for recursion, nothing else
  query.push_back(0x00);
  appendBigEndian16(query, 1);  // QDCOUNT
  appendBigEndian16(query, 0);  // ANCOUNT
  appendBigEndian16(query, 0);  // NSCOUNT
  appendBigEndian16(query, 0);  // ARCOUNT
  query.insert(query.end(), wire.begin(), wire.end());
  appendBigEndian16(query, static_cast<std::uint16_t>(type));
  appendBigEndian16(query, kClassIn);
  return query;
}

DnsReading dnsRead(std::span<const std::uint8_t> framed, std::string_view name, RecordType type,
                   std::uint16_t id) {
  DnsReading reading;
  // Drops addresses gathered from earlier records, so a refusal never carries part of an answer.
  // It moves `reading` out, so its result must be returned at once.
  const auto refused = [&reading](DnsVerdict verdict, std::uint16_t value = 0) {
    reading.addresses.clear();
    reading.verdict = verdict;
    reading.value = value;
    return std::move(reading);
  };
  const std::vector<std::uint8_t> wanted = wireName(name);
  if (wanted.empty()) return refused(DnsVerdict::kBadName);
  if (framed.size() < kSmallestFramed || framed.size() > kLargestFramed)
    return refused(DnsVerdict::kFraming);
  // The prefix must match exactly: a short message and trailing bytes are both refused.
  if (bigEndian16(framed, 0) != framed.size() - 2) return refused(DnsVerdict::kFraming);
  const std::span<const std::uint8_t> message = framed.subspan(2);

  const std::uint16_t seenId = bigEndian16(message, 0);
  if (seenId != id) return refused(DnsVerdict::kOtherId, seenId);
  const std::uint8_t flags = message[2];
  if ((flags & 0x80) == 0) return refused(DnsVerdict::kNotResponse);  // QR: must be a response
  if ((flags & 0x78) != 0) return refused(DnsVerdict::kOtherOpcode);  // standard query only
  if ((flags & 0x02) != 0) return refused(DnsVerdict::kTruncated);    // no truncation handling
  const std::uint8_t rcode = message[3] & 0x0F;
  if (rcode == 3) return refused(DnsVerdict::kNameError, rcode);
  if (rcode != 0) return refused(DnsVerdict::kServerError, rcode);
  const std::uint16_t questions = bigEndian16(message, 4);
  if (questions != 1) return refused(DnsVerdict::kQuestionCount, questions);
  const std::uint16_t answerCount = bigEndian16(message, 6);

  const std::uint16_t wantedType = static_cast<std::uint16_t>(type);
  std::vector<std::uint8_t> owner;
  std::size_t offset = kHeaderSize;
  if (!readName(message, offset, owner) || owner != wanted)
    return refused(DnsVerdict::kOtherQuestion);
  // readName leaves `offset` at or before the end, so this subtraction cannot wrap.
  if (message.size() - offset < 4) return refused(DnsVerdict::kOtherQuestion);
  if (bigEndian16(message, offset) != wantedType) return refused(DnsVerdict::kOtherQuestion);
  if (bigEndian16(message, offset + 2) != kClassIn) return refused(DnsVerdict::kOtherQuestion);
  offset += 4;

  const std::size_t addressSize = type == RecordType::AAAA ? 16 : 4;
  for (std::uint16_t record = 0; record < answerCount; ++record) {
    if (!readName(message, offset, owner)) return refused(DnsVerdict::kBadRecord);
    // The fixed part after the owner: type 2, class 2, time to live 4 (not read) and data length
    // 2.
    if (message.size() - offset < 10) return refused(DnsVerdict::kBadRecord);
    const std::uint16_t recordType = bigEndian16(message, offset);
    const std::uint16_t recordClass = bigEndian16(message, offset + 2);
    const std::uint16_t dataLength = bigEndian16(message, offset + 8);
    offset += 10;
    if (message.size() - offset < dataLength) return refused(DnsVerdict::kBadRecord);
    // Other records, such as aliases, are stepped over rather than refused. An address counts only
    // under the asked name itself, not under an alias's target.
    if (owner == wanted && recordType == wantedType && recordClass == kClassIn) {
      if (dataLength != addressSize) return refused(DnsVerdict::kRecordSize, dataLength);
      Address address;
      address.family = type == RecordType::AAAA ? 1 : 0;
      for (std::size_t i = 0; i < addressSize; ++i)
        address.bytes[i] = message[offset + i];
      reading.addresses.push_back(address);
    }
    // Skips by the stated length, already checked against the message, whether or not the data was
    // used.
    offset += dataLength;
  }
  // Sections after the answers are not read.
  reading.verdict = reading.addresses.empty() ? DnsVerdict::kNoRecord : DnsVerdict::kAddresses;
  return reading;
}

// Empty for every refusal as well as for a reply without a matching record; dnsRead tells these
// apart.
std::vector<Address> dnsAnswer(std::span<const std::uint8_t> framed, std::string_view name,
                               RecordType type, std::uint16_t id) {
  return dnsRead(framed, name, type, id).addresses;
}

}  // namespace ostrel::tavrin

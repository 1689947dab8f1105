/*
 * Turns the system resolver configuration into a short list of nameserver addresses, parsing the
 * address literals itself. systemNameservers reads a bounded prefix of the file and hands its text
 * to nameservers, which splits it into lines and tries each value as an IPv4 literal, then, if it
 * holds a colon, as an IPv6 one. The IPv6 parser reuses the IPv4 one for a trailing dotted quad.
 * Malformed values are skipped without a report, so a caller sees only a shorter or empty list.
 */
#include "relay/dns/resolver_config.h"

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <fcntl.h>
#include <unistd.h>

#include "common/unique_fd.h"

namespace ostrel::tavrin {
namespace {

constexpr const char* kResolverConfiguration = "/etc/resolv.conf";
constexpr std::size_t kLongestText = 4096;
constexpr std::string_view kKeyword = "nameserver";
constexpr std::size_t kMostNameservers = 3;

// Counting '\r' lets lines that end in CRLF parse, because nameservers splits at '\n' alone.
bool whitespace(char c) { return c == ' ' || c == '\t' || c == '\r'; }

bool decimalDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && whitespace(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && whitespace(text.back()))
    text.remove_suffix(1);
  return text;
}

// Exactly four dot-separated parts of 1 to 3 digits, each at most 255, no leading zero
// on a part of two or more digits. Writes the four bytes to `out` only on success.
bool ipv4Literal(std::string_view text, std::uint8_t* out) {
  std::uint8_t parts[4];
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (text.empty() || text.front() != '.') return false;
      text.remove_prefix(1);
    }
    std::size_t digits = 0;
    while (digits < text.size() && decimalDigit(text[digits]))
      ++digits;
    if (digits == 0 || digits > 3) return false;
    if (digits > 1 && text.front() == '0') return false;
    // At most three digits reach this point, so value peaks at 999 and cannot overflow before the
    // range test.
    int value = 0;
    for (std::size_t i = 0; i < digits; ++i)
      value = value * 10 + (text[i] - '0');
    if (value > 255) return false;
    parts[part] = static_cast<std::uint8_t>(value);
    text.remove_prefix(digits);
  }
  if (!text.empty()) return false;
  for (int part = 0; part < 4; ++part)
    out[part] = parts[part];
  return true;
}

// One to four hex digits; the value, or -1.
int hexGroup(std::string_view part) {
  if (part.empty() || part.size() > 4) return -1;
  int value = 0;
  for (char c : part) {
    int digit = hexValue(c);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

// Appends colon-separated hex groups (and, when `dottedLast`, a final dotted quad) to
// `out` from index `count`, advancing `count`. On false both hold partial results.
bool parseGroups(std::string_view text, bool dottedLast, std::uint8_t (*out)[16],
                 std::size_t& count) {
  // An empty text succeeds with count unchanged, which is what a literal ending in "::" needs for
  // its tail.
  while (!text.empty()) {
    const std::size_t colon = text.find(':');
    const std::string_view part = text.substr(0, colon);
    // A dotted quad is accepted only as the last part; with a colon still ahead, the part goes to
    // hexGroup, which fails on the dot.
    if (dottedLast && colon == std::string_view::npos && part.find('.') != std::string_view::npos) {
      // The quad takes four bytes, so 12 is the last index at which it fits in 16; for a two-byte
      // group that index is 14.
      if (count > 12) return false;
      if (!ipv4Literal(part, *out + count)) return false;
      count += 4;
      return true;
    }
    const int group = hexGroup(part);
    if (group < 0) return false;
    if (count > 14) return false;
    (*out)[count] = static_cast<std::uint8_t>(group >> 8);
    (*out)[count + 1] = static_cast<std::uint8_t>(group & 0xFF);
    count += 2;
    if (colon == std::string_view::npos) return true;
    if (colon + 1 == text.size()) return false;  // trailing colon
    text.remove_prefix(colon + 1);
  }
  return true;
}

// Works in local arrays, so `address` changes only on success. Without "::" the groups must fill
// all 16 bytes; with it, the head is laid from the front and the tail against the end, and the
// zeros left between them are the gap.
bool ipv6Literal(std::string_view text, std::array<std::uint8_t, 16>& address) {
  std::uint8_t bytes[16] = {};
  const std::size_t gap = text.find("::");
  if (gap == std::string_view::npos) {
    std::size_t count = 0;
    if (!parseGroups(text, true, &bytes, count) || count != 16) return false;
    for (std::size_t i = 0; i < 16; ++i)
      address[i] = bytes[i];
    return true;
  }

  const std::string_view tail = text.substr(gap + 2);
  // With two gaps there would be no telling how many zero groups belong to each.
  if (tail.find("::") != std::string_view::npos) return false;

  // The head: plain hex groups only, no dotted quad and no empty group.
  std::string_view head = text.substr(0, gap);
  std::size_t headCount = 0;
  while (!head.empty()) {
    const std::size_t colon = head.find(':');
    const int group = hexGroup(head.substr(0, colon));
    if (group < 0 || headCount > 14) return false;
    bytes[headCount] = static_cast<std::uint8_t>(group >> 8);
    bytes[headCount + 1] = static_cast<std::uint8_t>(group & 0xFF);
    headCount += 2;
    if (colon == std::string_view::npos) break;
    head.remove_prefix(colon + 1);
    if (head.empty()) return false;  // an empty group
  }

  // The tail's place depends on its length, known only after parsing, hence a separate array. For
  // "fe80::1" the head fills bytes 0 and 1, and the tail bytes 00 01 land at 14 and 15.
  std::uint8_t tailBytes[16] = {};
  std::size_t tailCount = 0;
  if (!parseGroups(tail, true, &tailBytes, tailCount)) return false;
  // "1:2:3:4:5:6::8" gives 12 + 2 = 14 and passes; "1:2:3:4:5:6:7::8" gives 14 + 2 = 16 and is
  // rejected.
  if (headCount + tailCount > 14) return false;  // "::" stands for at least one group
  for (std::size_t i = 0; i < tailCount; ++i)
    bytes[16 - tailCount + i] = tailBytes[i];
  for (std::size_t i = 0; i < 16; ++i)
    address[i] = bytes[i];
  return true;
}

}  // namespace

std::vector<Address> systemNameservers() {
  // O_NONBLOCK keeps the open from hanging should the path name a FIFO, and O_NOCTTY keeps a
  // terminal from becoming the controlling one.
  UniqueFd file(::open(kResolverConfiguration, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file.valid()) return {};
  // One byte beyond the longest text only tells that the file is longer.
  std::array<char, kLongestText + 1> buffer;
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    const ssize_t got = ::read(file.get(), buffer.data() + filled, buffer.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return {};
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  file.reset();

  std::string_view text(buffer.data(), filled);
  // A literal cut at the limit could still parse, as a different address: a last part of 100 might
  // end as 10. A shorter file keeps its last line even without a line feed.
  if (filled > kLongestText) {
    // Keep only whole lines within the first 4096 bytes.
    const std::size_t lastFeed = std::string_view(buffer.data(), kLongestText).rfind('\n');
    text = lastFeed == std::string_view::npos ? std::string_view()
                                              : std::string_view(buffer.data(), lastFeed + 1);
  }
  return nameservers(text);
}

std::vector<Address> nameservers(std::string_view text) {
  std::vector<Address> found;
  // The limit counts parsed addresses, not lines, so a malformed nameserver line does not use up a
  // place.
  while (!text.empty() && found.size() < kMostNameservers) {
    const std::size_t feed = text.find('\n');
    const std::string_view line = text.substr(0, feed);
    text = feed == std::string_view::npos ? std::string_view() : text.substr(feed + 1);

    // The size test comes first because it makes the index just past the keyword valid. That
    // character must be whitespace, so a longer word such as "nameservers" does not match.
    if (line.size() < kKeyword.size() + 1 || !line.starts_with(kKeyword) ||
        !whitespace(line[kKeyword.size()])) {
      continue;
    }
    const std::string_view value = trimmed(line.substr(kKeyword.size()));
    if (value.empty()) continue;

    Address address;
    if (ipv4Literal(value, address.bytes.data())) {
      // Family 0 goes with four address bytes, family 1 with all sixteen.
      address.family = 0;
      found.push_back(address);
    } else if (value.find(':') != std::string_view::npos && ipv6Literal(value, address.bytes)) {
      address.family = 1;
      found.push_back(address);
    }
  }
  return found;
}

}  // namespace ostrel::tavrin

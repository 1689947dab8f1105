/*
 * Matches the text front to back against fixed pieces, each helper cutting what it matched off the
 * front of one shared view, so a single unexpected byte empties the whole result.
 */
#include "platform/sandbox/profile.h"

namespace ostrel::sandbox {
namespace {

constexpr std::string_view kHead =
    "(version 1)\n"
    "(deny default)\n"
    "(allow network-outbound\n";
constexpr std::string_view kFilterOpen = "  (remote tcp \"*:";
constexpr std::string_view kFilterClose = "\")";

// On a mismatch the view is left untouched, so another piece can be tried at the same place.
bool consumed(std::string_view& text, std::string_view expected) {
  if (!text.starts_with(expected)) return false;
  text.remove_prefix(expected.size());
  return true;
}

// 1 to 65535, decimal, no sign, no leading zero; 0 when the text does not start with one.
std::uint16_t consumedPort(std::string_view& text) {
  std::uint32_t value = 0;
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
    // A sixth digit is refused here, which keeps the value at 99999 or less.
    if (digits == 5) return 0;
    if (digits == 0 && text[0] == '0') return 0;
    value = value * 10 + static_cast<std::uint32_t>(text[digits] - '0');
    ++digits;
  }
  // 65536 has five digits and gets this far; the cast below would wrap it to 0.
  if (digits == 0 || value > 65535) return 0;
  text.remove_prefix(digits);
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::vector<std::uint16_t> profilePorts(std::string_view profile) {
  std::string_view rest = profile;
  if (!consumed(rest, kHead)) return {};
  std::vector<std::uint16_t> ports;
  for (;;) {
    if (!consumed(rest, kFilterOpen)) return {};
    const std::uint16_t port = consumedPort(rest);
    if (port == 0 || !consumed(rest, kFilterClose)) return {};
    ports.push_back(port);
    // A bare newline promises another filter, so a list never closed by the extra parenthesis
    // fails on the next turn.
    if (consumed(rest, "\n")) continue;
    if (consumed(rest, ")\n") && rest.empty()) return ports;
    return {};
  }
}

}  // namespace ostrel::sandbox

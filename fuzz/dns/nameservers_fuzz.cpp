// Any configuration text: at most three entries, no read outside the text. A value that
// is accepted on its own must mean the same address to the C library's parser, which is
// never narrower than ours.
#include <arpa/inet.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "relay/dns/resolver_config.h"

namespace {

bool whitespaceOrFeed(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

void checkAgreesWithLibc(std::string_view value) {
  if (value.empty() || value.size() > 64) return;
  for (char c : value) {
    if (whitespaceOrFeed(c) || c == '\0') return;
  }
  const std::string line = "nameserver " + std::string(value);
  const std::vector<ostrel::Address> found = ostrel::tavrin::nameservers(line);
  if (found.empty()) return;
  if (found.size() != 1) std::abort();
  const ostrel::Address& address = found.front();
  unsigned char expected[16] = {};
  const int family = address.family == 0 ? AF_INET : AF_INET6;
  if (address.family > 1) std::abort();
  const std::string text(value);
  if (inet_pton(family, text.c_str(), expected) != 1) std::abort();
  const std::size_t size = family == AF_INET ? 4 : 16;
  if (std::memcmp(expected, address.bytes.data(), size) != 0) std::abort();
  for (std::size_t i = size; i < 16; ++i) {
    if (address.bytes[i] != 0) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::vector<ostrel::Address> found = ostrel::tavrin::nameservers(text);
  if (found.size() > 3) std::abort();
  for (const ostrel::Address& address : found) {
    if (address.family > 1) std::abort();
  }
  checkAgreesWithLibc(text);
  return 0;
}

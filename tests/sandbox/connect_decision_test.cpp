// The connect supervisor's decision on every field of a reported call: the call itself,
// the descriptor, the length as passed, the copy, and the family, port and address in it.
#include <arpa/inet.h>
#include <cstring>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <vector>

#include "platform/sandbox/connect_decision.h"

namespace ostrel::test {
namespace {

using sandbox::ConnectCall;
using sandbox::PermittedConnect;
using sandbox::permittedConnect;

constexpr std::uint16_t kPorts[] = {443, 53};

std::vector<std::uint8_t> bytesOf(const void* value, std::size_t size) {
  const auto* first = static_cast<const std::uint8_t*>(value);
  return {first, first + size};
}

std::vector<std::uint8_t> in4(std::uint16_t port, const char* text = "192.0.2.7") {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  inet_pton(AF_INET, text, &address.sin_addr);
  return bytesOf(&address, sizeof address);
}

std::vector<std::uint8_t> in6(std::uint16_t port, std::uint32_t flow = 0, std::uint32_t scope = 0,
                              const char* text = "2001:db8::9") {
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(port);
  address.sin6_flowinfo = htonl(flow);
  address.sin6_scope_id = scope;
  inet_pton(AF_INET6, text, &address.sin6_addr);
  return bytesOf(&address, sizeof address);
}

Address v4(const char* text) {
  Address address;
  inet_pton(AF_INET, text, address.bytes.data());
  return address;
}

Address v6(const char* text) {
  Address address;
  address.family = 1;
  inet_pton(AF_INET6, text, address.bytes.data());
  return address;
}

// A call with its fields as given; the length defaults to the size of the copy.
struct Case {
  const char* name;
  std::vector<std::uint8_t> copy;
  std::optional<PermittedConnect> expected;
  std::int32_t number = SYS_connect;
  std::uint32_t arch = AUDIT_ARCH_X86_64;
  std::uint64_t descriptor = 3;
  std::optional<std::uint64_t> length = std::nullopt;
};

std::vector<std::uint8_t> truncated(std::vector<std::uint8_t> bytes, std::size_t size) {
  bytes.resize(size);
  return bytes;
}

std::vector<std::uint8_t> withFamily(std::vector<std::uint8_t> bytes, sa_family_t family) {
  std::memcpy(bytes.data(), &family, sizeof family);
  return bytes;
}

TEST(PermittedConnect, DecidesOnEveryField) {
  const Case cases[] = {
      // Permitted: both families, both ports, any address, the descriptor kept.
      {"v4 to 443", in4(443), PermittedConnect{3, v4("192.0.2.7"), 443}},
      {"v4 to 53", in4(53), PermittedConnect{3, v4("192.0.2.7"), 53}},
      {"v6 to 443", in6(443), PermittedConnect{3, v6("2001:db8::9"), 443}},
      {"v4-mapped v6 stays v6", in6(53, 0, 0, "::ffff:192.0.2.7"),
       PermittedConnect{3, v6("::ffff:192.0.2.7"), 53}},
      {"any address", in4(443, "0.0.0.0"), PermittedConnect{3, v4("0.0.0.0"), 443}},
      {"descriptor INT_MAX", in4(443), PermittedConnect{0x7fffffff, v4("192.0.2.7"), 443},
       SYS_connect, AUDIT_ARCH_X86_64, 0x7fffffff},
      // Ports: the listed ones only; neighbours, 0 and the byte-swapped 443 refused.
      {"port 8443", in4(8443), std::nullopt},
      {"port 0", in4(0), std::nullopt},
      {"port 442", in4(442), std::nullopt},
      {"port 444", in6(444), std::nullopt},
      {"port 443 byte-swapped", in4(0xbb01), std::nullopt},
      // Families: AF_UNSPEC (disconnect), AF_UNIX, and a family the length does not fit.
      {"AF_UNSPEC", withFamily(in4(443), AF_UNSPEC), std::nullopt},
      {"AF_UNIX", withFamily(in4(443), AF_UNIX), std::nullopt},
      {"v6 family, v4 length", withFamily(in4(443), AF_INET6), std::nullopt},
      {"v4 family, v6 length", withFamily(in6(443), AF_INET), std::nullopt},
      // Lengths: exactly the structure's; one less, one more, none, a high word.
      {"v4 one short", truncated(in4(443), sizeof(sockaddr_in) - 1), std::nullopt},
      {"v4 one long", truncated(in4(443), sizeof(sockaddr_in) + 1), std::nullopt},
      {"v6 one short", truncated(in6(443), sizeof(sockaddr_in6) - 1), std::nullopt},
      {"empty", {}, std::nullopt},
      {"length with a high word", in4(443), std::nullopt, SYS_connect, AUDIT_ARCH_X86_64, 3,
       (1ULL << 32) | sizeof(sockaddr_in)},
      // A copy shorter than the length asked for (the read failed part-way).
      {"copy short of the length", truncated(in4(443), 8), std::nullopt, SYS_connect,
       AUDIT_ARCH_X86_64, 3, sizeof(sockaddr_in)},
      // v6 fields the connection could not carry.
      {"flow label", in6(443, 1), std::nullopt},
      {"scope", in6(443, 0, 2, "fe80::1"), std::nullopt},
      // The call itself and its descriptor.
      {"another call", in4(443), std::nullopt, SYS_bind},
      {"i386", in4(443), std::nullopt, SYS_connect, AUDIT_ARCH_I386},
      {"x32 number", in4(443), std::nullopt, SYS_connect | 0x40000000},
      {"descriptor 2", in4(443), std::nullopt, SYS_connect, AUDIT_ARCH_X86_64, 2},
      {"descriptor above INT_MAX", in4(443), std::nullopt, SYS_connect, AUDIT_ARCH_X86_64,
       0x80000000ULL},
      {"descriptor 3 with a high word", in4(443), std::nullopt, SYS_connect, AUDIT_ARCH_X86_64,
       (1ULL << 32) | 3},
  };
  for (const Case& c : cases) {
    const ConnectCall call{c.number, c.arch, c.descriptor, c.length.value_or(c.copy.size()),
                           c.copy};
    EXPECT_EQ(permittedConnect(call, kPorts), c.expected) << c.name;
  }
}

// The ports are the profile's, not fixed ones.
TEST(PermittedConnect, PortsAreTheListGiven) {
  const std::vector<std::uint8_t> copy = in4(8443);
  const ConnectCall call{SYS_connect, AUDIT_ARCH_X86_64, 5, copy.size(), copy};
  const std::uint16_t only8443[] = {8443};
  EXPECT_EQ(permittedConnect(call, only8443), (PermittedConnect{5, v4("192.0.2.7"), 8443}));
  EXPECT_EQ(permittedConnect(call, kPorts), std::nullopt);
  EXPECT_EQ(permittedConnect(call, {}), std::nullopt);
}

}  // namespace
}  // namespace ostrel::test

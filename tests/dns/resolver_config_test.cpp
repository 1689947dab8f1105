#include "relay/dns/resolver_config.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/addresses.h"

namespace ostrel::tavrin {
namespace {

using test::v4;
using test::v6;

// The nameserver entry of one line, if any.
std::vector<Address> ofLine(std::string_view line) { return nameservers(line); }

TEST(Nameservers, LineRules) {
  const std::vector<Address> entry = {v4(1, 2, 3, 4)};
  struct Case {
    std::string line;
    bool accepted;
  };
  const Case cases[] = {
      {"nameserver 1.2.3.4\n", true},
      {"nameserver 1.2.3.4", true},  // last line needs no line feed
      {"nameserver\t1.2.3.4\r\n", true},
      {"nameserver \t \r 1.2.3.4 \t\r\r\n", true},
      {"nameserver\r1.2.3.4", true},  // carriage return counts as whitespace
      {" nameserver 1.2.3.4\n", false},
      {"\tnameserver 1.2.3.4\n", false},
      {"Nameserver 1.2.3.4\n", false},
      {"NAMESERVER 1.2.3.4\n", false},
      {"nameserver1.2.3.4\n", false},
      {"nameservers 1.2.3.4\n", false},
      {"nameserver\v1.2.3.4\n", false},
      {"nameserver\f1.2.3.4\n", false},
      {"nameserver 1.2.3.4\v\n", false},
      {"nameserver \n", false},
      {"nameserver \t\r\n", false},
      {"nameserver\n", false},
      {"nameserver", false},
      {"nameserver 1.2.3.4 # home router\n", false},
      {"nameserver 1.2.3.4#\n", false},
      {"nameserver 1.2.3.4:53\n", false},
      {"nameserver 1.2.3.4 5.6.7.8\n", false},
      {std::string("nameserver 1.2.3.4\0\n", 20), false},
      {std::string("nameserver\0"
                   "1.2.3.4\n",
                   19),
       false},
      {"# nameserver 1.2.3.4\n", false},
      {"; nameserver 1.2.3.4\n", false},
      {"search nameserver 1.2.3.4\n", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ofLine(c.line), c.accepted ? entry : std::vector<Address>{}) << '"' << c.line << '"';
  }
}

TEST(Nameservers, Ipv4Literals) {
  struct Case {
    const char* value;
    std::vector<Address> expected;
  };
  const Case cases[] = {
      {"1.2.3.4", {v4(1, 2, 3, 4)}},
      {"0.0.0.0", {v4(0, 0, 0, 0)}},
      {"255.255.255.255", {v4(255, 255, 255, 255)}},
      {"10.0.100.199", {v4(10, 0, 100, 199)}},
      {"01.2.3.4", {}},
      {"1.2.3.00", {}},
      {"1.2.3.001", {}},
      {"1.2.3.256", {}},
      {"1.2.3.1000", {}},
      {"1.2.3.0255", {}},
      {"1.2.3", {}},
      {"1.2.3.4.5", {}},
      {"1..2.3", {}},
      {"1.2.3.4.", {}},
      {".1.2.3.4", {}},
      {"+1.2.3.4", {}},
      {"1.2.3.-4", {}},
      {"1.2.3.a", {}},
      {"0x1.2.3.4", {}},
      {"1.2.3.4/24", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ofLine(std::string("nameserver ") + c.value + "\n"), c.expected) << c.value;
  }
}

TEST(Nameservers, Ipv6Literals) {
  struct Case {
    const char* value;
    std::vector<Address> expected;
  };
  const Case cases[] = {
      {"::", {v6({})}},
      {"::1", {v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})}},
      {"1::", {v6({0, 1})}},
      {"1:2:3:4:5:6:7::", {v6({0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 0})}},
      {"::2:3:4:5:6:7:8", {v6({0, 0, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8})}},
      {"1:2:3:4:5:6:7:8", {v6({0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8})}},
      {"fe80::1:2", {v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 2})}},
      {"2001:db8::53", {v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x53})}},
      {"ABCD:ef01::FfFf", {v6({0xab, 0xcd, 0xef, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff})}},
      {"0:00:000:0000::f", {v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0f})}},
      {"::ffff:1.2.3.4", {v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4})}},
      {"::1.2.3.4", {v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4})}},
      {"1:2:3:4:5:6:1.2.3.4", {v6({0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 1, 2, 3, 4})}},
      {"1:2:3:4:5::1.2.3.4", {v6({0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 0, 1, 2, 3, 4})}},
      {"1:2:3:4:5:6:7:8::", {}},
      {"1:2:3:4:5:6:7:8:9::", {}},
      {"::1:2:3:4:5:6:7:8:9", {}},
      {"::1:2:3:4:5:6:7:1.2.3.4", {}},
      {"::1:2:3:4:5:6:7:8", {}},
      {"1:2:3:4::5:6:7:8", {}},
      {"1:2:3:4:5:6::1.2.3.4", {}},
      {"1:2:3:4:5:6:7:1.2.3.4", {}},
      {"1:2:3:4:5:1.2.3.4", {}},
      {"1::2::3", {}},
      {":::1", {}},
      {"1:::2", {}},
      {":1::2", {}},
      {"1::2:", {}},
      {"12345::", {}},
      {"::12345", {}},
      {"1:2:3:4:5:6:7", {}},
      {"1:2:3:4:5:6:7:8:9", {}},
      {"1:2:3:4:5:6:7:", {}},
      {":1:2:3:4:5:6:7:8", {}},
      {"1:2:3:4:5:6:7:8:", {}},
      {"1.2.3.4::", {}},
      {"1.2.3.4::1", {}},
      {"::1.2.3.4:1", {}},
      {"::ffff:01.2.3.4", {}},
      {"::ffff:1.2.3", {}},
      {"::ffff:1.2.3.4.", {}},
      {"[::1]", {}},
      {"fe80::1%eth0", {}},
      {"g::1", {}},
      {"::-1", {}},
      {"::+1", {}},
      {":", {}},
      {":1", {}},
      {"1:", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ofLine(std::string("nameserver ") + c.value + "\n"), c.expected) << c.value;
  }
}

TEST(Nameservers, FirstThreeInFileOrder) {
  const std::string text =
      "# resolver settings\n"
      "search example.com\n"
      "nameserver 10.0.0.1\n"
      "nameserver not-an-address\n"
      "\n"
      "nameserver ::1\n"
      "options ndots:2\n"
      "nameserver 10.0.0.1\n"
      "nameserver 10.0.0.4\n";
  const std::vector<Address> expected = {
      v4(10, 0, 0, 1), v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), v4(10, 0, 0, 1)};
  EXPECT_EQ(nameservers(text), expected);
  EXPECT_TRUE(nameservers("").empty());
  EXPECT_TRUE(nameservers("\n\n\n").empty());
  // A line feed alone separates lines; a carriage return does not.
  EXPECT_EQ(nameservers("nameserver 1.1.1.1\rnameserver 2.2.2.2\n").size(), 0u);
}

}  // namespace
}  // namespace ostrel::tavrin

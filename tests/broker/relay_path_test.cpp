// Where the broker looks for the relay, given its own resolved path.
#include <gtest/gtest.h>
#include <string>

#include "broker/relay_path.h"

namespace ostrel::starter {
namespace {

TEST(RelayPath, BesideTheBrokerWithinTheBuffer) {
  // Directories whose relay path is 1022, 1023 (the longest allowed) and 1024 bytes long.
  const std::string d1008 = "/" + std::string(1007, 'd');
  const std::string d1009 = "/" + std::string(1008, 'd');
  const std::string d1010 = "/" + std::string(1009, 'd');
  const struct {
    std::string broker;
    std::string relay;  // empty: refused
  } cases[] = {
      {"/opt/ostrel/bin/ostrel-starter", "/opt/ostrel/bin/ostrel-tavrin"},
      {"/a/b", "/a/ostrel-tavrin"},
      {"/a//b", "/a//ostrel-tavrin"},  // only the last "/" cuts
      {d1008 + "/b", d1008 + "/ostrel-tavrin"},
      {d1009 + "/b", d1009 + "/ostrel-tavrin"},
      {d1010 + "/b", ""},
      {"/" + std::string(3500, 'd') + "/b", ""},
      // No directory to speak of: the root, or no "/" at all.
      {"/ostrel-starter", ""},
      {"ostrel-starter", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.broker.size() > 40 ? std::to_string(c.broker.size()) + " bytes" : c.broker);
    EXPECT_EQ(relayPathBeside(c.broker), c.relay);
  }
}

}  // namespace
}  // namespace ostrel::starter

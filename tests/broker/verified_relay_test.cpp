// The rule for running the kept relay copy again: the file must hold exactly its bytes.
#include <cstdint>
#include <gtest/gtest.h>
#include <vector>

#include "broker/verified_relay.h"

namespace ostrel::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Relay-like bytes: long enough that a difference can lie well inside them.
Bytes relayBytes(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<std::uint8_t>(i * 131 + 7);
  return bytes;
}

Bytes flipped(Bytes bytes, std::size_t at) {
  bytes[at] ^= 0x01;
  return bytes;
}

Bytes resized(Bytes bytes, std::size_t size) {
  bytes.resize(size, 0);
  return bytes;
}

TEST(KeptCopyRule, RunsAgainOnlyForTheSameBytes) {
  const Bytes kept = relayBytes(70000);
  const struct {
    const char* name;
    Bytes kept;
    Bytes opened;
    bool runsAgain;
  } cases[] = {
      {"the same bytes, read afresh", kept, relayBytes(70000), true},
      {"first byte changed", kept, flipped(kept, 0), false},
      {"one bit in the middle changed", kept, flipped(kept, 35000), false},
      {"last byte changed", kept, flipped(kept, 69999), false},
      {"the file grew by one byte", kept, resized(kept, 70001), false},
      {"the file grew by a zero page", kept, resized(kept, 70000 + 4096), false},
      {"the file lost its last byte", kept, resized(kept, 69999), false},
      {"the file is empty", kept, {}, false},
      {"no copy kept", {}, kept, false},
      {"no copy kept, and an empty file", {}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(starter::keptCopyRunsAgain(c.kept, c.opened), c.runsAgain);
  }
}

}  // namespace
}  // namespace ostrel::test

// The rule for running the kept relay copy again: the file must hold exactly its bytes.
#include <cstdint>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "broker/verified_relay.h"
#include "common/io.h"
#include "common/unique_fd.h"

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

// The relay file as the broker opens it: a file holding `bytes`, its offset at the end,
// where a careless reader would start.
UniqueFd fileHolding(const Bytes& bytes) {
  UniqueFd file(memfd_create("relay", MFD_CLOEXEC));
  if (!file.valid() || !writtenAll(file.get(), bytes.data(), bytes.size())) return {};
  return file;
}

TEST(KeptCopyRule, RunsAgainOnlyForTheSameBytes) {
  // Longer than one piece of the comparison, so that differences fall in either piece and
  // on their border.
  const std::size_t size = starter::kPieceSize + 4464;
  const std::size_t border = starter::kPieceSize;
  const Bytes kept = relayBytes(size);
  const struct {
    const char* name;
    Bytes kept;
    Bytes opened;
    bool runsAgain;
  } cases[] = {
      {"the same bytes, read afresh", kept, relayBytes(size), true},
      {"first byte changed", kept, flipped(kept, 0), false},
      {"one bit in the middle changed", kept, flipped(kept, size / 2), false},
      {"the last byte of the first piece changed", kept, flipped(kept, border - 1), false},
      {"the first byte of the second piece changed", kept, flipped(kept, border), false},
      {"last byte changed", kept, flipped(kept, size - 1), false},
      {"the file grew by one byte", kept, resized(kept, size + 1), false},
      {"the file grew by a zero page", kept, resized(kept, size + 4096), false},
      {"the file lost its last byte", kept, resized(kept, size - 1), false},
      {"the file ends where the first piece does", kept, resized(kept, border), false},
      {"the file is empty", kept, {}, false},
      {"a copy of exactly one piece, the same bytes", resized(kept, border),
       resized(kept, border), true},
      {"a copy of exactly one piece, the file one byte longer", resized(kept, border),
       resized(kept, border + 1), false},
      {"no copy kept", {}, kept, false},
      {"no copy kept, and an empty file", {}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const UniqueFd opened = fileHolding(c.opened);
    ASSERT_TRUE(opened.valid());
    EXPECT_EQ(starter::keptCopyRunsAgain(c.kept, opened.get()), c.runsAgain);
  }
}

TEST(KeptCopyRule, AnUnreadableFileNeverRuns) {
  const Bytes kept = relayBytes(100);
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  const UniqueFd readEnd(ends[0]), writeEnd(ends[1]);
  EXPECT_FALSE(starter::keptCopyRunsAgain(kept, readEnd.get()));  // no pread on a pipe
  EXPECT_FALSE(starter::keptCopyRunsAgain(kept, -1));
}

}  // namespace
}  // namespace ostrel::test

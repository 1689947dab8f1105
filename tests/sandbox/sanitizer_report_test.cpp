// Sanitizer builds only: a fault inside the sandbox still ends with the sanitizer's full
// report and its exit status, not with death by SIGSYS half-way through the report.
#include <climits>
#include <cstdlib>
#include <limits>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

#include "common/io.h"
#include "common/pipes.h"
#include "common/unique_fd.h"
#include "tests/sandbox/child.h"

namespace ostrel::test {
namespace {

enum class Fault { kHeapOverflow, kKnownSizeOverflow, kSignedOverflow };

// UBSan knows the size of the allocation only where the compiler works it out, which it
// does only when optimising: optimised here whatever the build type.
[[gnu::optimize("O1")]] void storedBeyondKnownSize() {
  volatile int index = 16;
  char* bytes = static_cast<char*>(std::malloc(16));
  bytes[index] = 1;
  std::free(bytes);
}

int faulted(Fault fault) {
  volatile int index = 16;
  if (fault == Fault::kHeapOverflow) {
    // A size the compiler cannot see, so that ASan rather than UBSan's size check reports.
    volatile std::size_t size = 16;
    auto* bytes = static_cast<volatile char*>(std::malloc(size));
    bytes[index] = 1;
    std::free(const_cast<char*>(bytes));
    return 0;
  }
  if (fault == Fault::kKnownSizeOverflow) {
    storedBeyondKnownSize();
    return 0;
  }
  volatile int large = INT_MAX;
  return large + index;
}

struct Reported {
  Ended ended;
  std::string err;
};

Reported reportedInsideSandbox(Fault fault) {
  Pipe output = madePipe(0);
  if (!output.read.valid()) return {};
  UniqueFd& reading = output.read;
  UniqueFd& writing = output.write;
  Reported reported;
  reported.ended = inChild([&] {
    dup2(writing.get(), 2);
    if (!confinedBy()) return 255;
    return faulted(fault);
  });
  writing.reset();
  readToEnd(reading.get(), reported.err, std::numeric_limits<std::size_t>::max());
  return reported;
}

TEST(ConfinedSanitizerReport, AddressErrorIsReportedWhole) {
  const Reported reported = reportedInsideSandbox(Fault::kHeapOverflow);
  EXPECT_TRUE(reported.ended.exited) << "signal " << reported.ended.signal;
  EXPECT_EQ(reported.ended.status, 1);
  EXPECT_NE(reported.err.find("ERROR: AddressSanitizer: heap-buffer-overflow"), std::string::npos)
      << reported.err;
  EXPECT_NE(reported.err.find("SUMMARY: AddressSanitizer"), std::string::npos) << reported.err;
  EXPECT_NE(reported.err.find("ABORTING"), std::string::npos) << reported.err;
}

// UBSan prints the memory around a bad store after checking it is readable.
TEST(ConfinedSanitizerReport, StoreBeyondKnownSizeIsReportedWhole) {
  const Reported reported = reportedInsideSandbox(Fault::kKnownSizeOverflow);
  EXPECT_TRUE(reported.ended.exited) << "signal " << reported.ended.signal;
  EXPECT_EQ(reported.ended.status, 1);
  EXPECT_NE(reported.err.find("insufficient space"), std::string::npos) << reported.err;
  EXPECT_NE(reported.err.find("<memory cannot be printed>"), std::string::npos) << reported.err;
}

TEST(ConfinedSanitizerReport, UndefinedBehaviourIsReported) {
  const Reported reported = reportedInsideSandbox(Fault::kSignedOverflow);
  EXPECT_TRUE(reported.ended.exited) << "signal " << reported.ended.signal;
  EXPECT_EQ(reported.ended.status, 1);
  EXPECT_NE(reported.err.find("runtime error: signed integer overflow"), std::string::npos)
      << reported.err;
}

}  // namespace
}  // namespace ostrel::test

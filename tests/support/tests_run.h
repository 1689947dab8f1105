// Runs the binary's gtest cases and gives its exit status: 0 when none failed, 1 when one
// did, and 77 (ctest's "skipped", SKIP_RETURN_CODE) when every case that was to run
// skipped, so that a binary which tested nothing on this machine is not counted as passed.
// Each skipped case is named on a line of its own, "skipped: SUITE.CASE: why".
#pragma once

namespace ostrel::test {

inline constexpr int kSkippedStatus = 77;

// After testing::InitGoogleTest.
int testsRun();

}  // namespace ostrel::test

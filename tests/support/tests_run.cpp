/*
 * Runs the registered gtest cases, then walks their results to print the skipped ones and turns
 * the counts into the exit status.
 */
#include "tests/support/tests_run.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <string>

namespace ostrel::test {
namespace {

// What GTEST_SKIP was given, on one line.
std::string skipReason(const testing::TestResult& result) {
  std::string reason;
  for (int i = 0; i < result.total_part_count(); ++i) {
    const testing::TestPartResult& part = result.GetTestPartResult(i);
    if (part.skipped()) reason += part.message();
  }
  for (char& c : reason) {
    if (c == '\n') c = ' ';
  }
  return reason.empty() ? "no reason given" : reason;
}

}  // namespace

int testsRun() {
  const int failed = RUN_ALL_TESTS();
  const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
  for (int s = 0; s < unit.total_test_suite_count(); ++s) {
    const testing::TestSuite& suite = *unit.GetTestSuite(s);
    for (int t = 0; t < suite.total_test_count(); ++t) {
      const testing::TestInfo& info = *suite.GetTestInfo(t);
      // A case left out by a filter has should_run false and gets no line.
      if (info.should_run() && info.result()->Skipped()) {
        std::printf("skipped: %s.%s: %s\n", suite.name(), info.name(),
                    skipReason(*info.result()).c_str());
      }
    }
  }
  std::fflush(stdout);
  if (failed != 0) return 1;
  // One pass beside two skips gives 0, two skips alone give 77, and a run in which no case was
  // selected gives 0.
  if (unit.successful_test_count() == 0 && unit.skipped_test_count() > 0) return kSkippedStatus;
  return 0;
}

}  // namespace ostrel::test

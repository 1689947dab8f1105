// Entry point of test binaries that need nothing of their own before their cases run.
#include <gtest/gtest.h>

#include "tests/support/tests_run.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  return ostrel::test::testsRun();
}

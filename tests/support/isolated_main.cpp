// Entry point of test binaries that need a private network and private mounts.
#include <csignal>
#include <cstdio>
#include <gtest/gtest.h>

#include "tests/support/namespace.h"
#include "tests/support/tests_run.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  if (!ostrel::test::isolated()) {
    std::fprintf(stderr,
                 "these tests need root: they create their own network and mount namespaces\n");
    return 1;
  }
  testing::InitGoogleTest(&argc, argv);
  return ostrel::test::testsRun();
}

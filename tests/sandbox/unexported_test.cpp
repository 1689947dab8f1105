// A process that does not export the sandbox functions: confinement fails before any
// limit is touched.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include "relay/confinement.h"

namespace {

struct Limits {
  rlimit processes, core, fileSize;
};

Limits current() {
  Limits limits{};
  getrlimit(RLIMIT_NPROC, &limits.processes);
  getrlimit(RLIMIT_CORE, &limits.core);
  getrlimit(RLIMIT_FSIZE, &limits.fileSize);
  return limits;
}

// Compares soft and hard values alike, so a change to just one of them counts as a difference.
bool same(const rlimit& a, const rlimit& b) {
  return a.rlim_cur == b.rlim_cur && a.rlim_max == b.rlim_max;
}

TEST(UnexportedSandbox, ConfinementFailsAndLeavesTheLimits) {
  // Searches the symbols global to the whole process. If either function were found, the test
  // stops here, because the refusal expected below would no longer come from the missing exports.
  ASSERT_EQ(dlsym(RTLD_DEFAULT, "sandbox_init_with_parameters"), nullptr);
  ASSERT_EQ(dlsym(RTLD_DEFAULT, "sandbox_check"), nullptr);
  const Limits before = current();
  EXPECT_FALSE(ostrel::tavrin::confineBeforeFirstByte());
  const Limits after = current();
  EXPECT_TRUE(same(before.processes, after.processes));
  EXPECT_TRUE(same(before.core, after.core));
  EXPECT_TRUE(same(before.fileSize, after.fileSize));
}

}  // namespace

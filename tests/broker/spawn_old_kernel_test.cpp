// The held spawn on kernels older than close_range's CLOSE_RANGE_CLOEXEC (Linux 5.11), and
// older than close_range itself (5.9): a seccomp filter in a helper process gives the
// answers those kernels give, and the held child must still have nothing but 0, 1 and 2.
#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/close_range.h>
#include <seccomp.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "common/pipes.h"
#include "common/unique_fd.h"
#include "platform/spawn/spawn.h"
#include "tests/broker/helpers.h"
#include "tests/support/process.h"

namespace ostrel::test {
namespace {

// Exit statuses of the helper.
enum : int { kOnlyStandardStreams = 0, kMoreDescriptors = 1, kNotHeld = 2, kNoFilter = 3 };

struct OldKernel {
  const char* name;
  int error;         // what close_range answers
  bool flaggedOnly;  // only when CLOSE_RANGE_CLOEXEC is asked for
};

class OldKernelSpawn : public testing::TestWithParam<OldKernel> {};

// In a helper, since a filter stays for good: the filter, then descriptors the child must
// not get (one inherited without close-on-exec, one far above the others), then the spawn.
int helperRun(const OldKernel& kernel) {
  scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
  const scmp_datum_t flag = CLOSE_RANGE_CLOEXEC;
  const int added =
      kernel.flaggedOnly
          ? seccomp_rule_add(filter, SCMP_ACT_ERRNO(kernel.error), SCMP_SYS(close_range), 1,
                             SCMP_A2(SCMP_CMP_MASKED_EQ, flag, flag))
          : seccomp_rule_add(filter, SCMP_ACT_ERRNO(kernel.error), SCMP_SYS(close_range), 0);
  if (filter == nullptr || added != 0 || prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      seccomp_load(filter) != 0) {
    return kNoFilter;
  }
  const UniqueFd stray(open("/dev/null", O_RDONLY));
  const UniqueFd high(fcntl(stray.get(), F_DUPFD, 900));
  Pipe in = madePipe(0), out = madePipe(0), err = madePipe(0);
  const std::string probe = binPath("ostrel-broker-probe");
  const UniqueFd executable(open(probe.c_str(), O_RDONLY | O_CLOEXEC));
  const spawn::Spawn spawn = spawn::spawnedHeld(executable.get(), probe.c_str(), in.read.get(),
                                                out.write.get(), err.write.get(), -1);
  if (!spawn.held) {
    if (spawn.pid > 0) spawn::endedAndReaped(spawn.pid, spawn.exits.get(), 3000);
    return kNotHeld;
  }
  const std::vector<int> open = openDescriptors(spawn.pid);
  spawn::endedAndReaped(spawn.pid, spawn.exits.get(), 3000);
  return open == std::vector<int>{0, 1, 2} ? kOnlyStandardStreams : kMoreDescriptors;
}

TEST_P(OldKernelSpawn, ChildHoldsOnlyItsStandardStreams) {
  const pid_t helper = fork();
  ASSERT_GE(helper, 0);
  if (helper == 0) _exit(helperRun(GetParam()));
  int status = 0;
  while (waitpid(helper, &status, 0) < 0 && errno == EINTR) {
  }
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) == kNoFilter) GTEST_SKIP() << "no seccomp filter can be loaded here";
  EXPECT_EQ(WEXITSTATUS(status), kOnlyStandardStreams)
      << (WEXITSTATUS(status) == kNotHeld ? "no held child" : "the child got more descriptors");
}

INSTANTIATE_TEST_SUITE_P(
    Kernels, OldKernelSpawn,
    testing::Values(OldKernel{"CloseRangeWithoutCloexecFlag", EINVAL, true},
                    OldKernel{"NoCloseRange", ENOSYS, false}),
    [](const testing::TestParamInfo<OldKernel>& info) { return info.param.name; });

}  // namespace
}  // namespace ostrel::test

// sandbox_check answers from what the kernel shows for the calling process: our filter in
// force with no-new-privileges. Another filter, or no filter, is not confinement.
#include <cerrno>
#include <gtest/gtest.h>
#include <seccomp.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "platform/sandbox/sandbox.h"
#include "platform/sandbox/seccomp_policy.h"
#include "tests/sandbox/child.h"

namespace ostrel::test {
namespace {

// Children report the answer as their exit status; 255 when the set-up itself failed.
int answered(pid_t pid, const char* operation = nullptr, int type = 0) {
  return sandbox_check(pid, operation, type);
}

TEST(SandboxCheck, UnconfinedProcessIsNotConfined) { EXPECT_EQ(answered(getpid()), 0); }

TEST(SandboxCheck, ConfinedProcessIsConfined) {
  const Ended ended = inChild([] {
    const int before = answered(getpid());
    if (!confinedBy()) return 255;
    return before * 10 + answered(getpid());
  });
  EXPECT_TRUE(ended.exited) << "signal " << ended.signal;
  EXPECT_EQ(ended.status, 1) << "tens: before, units: after";
}

TEST(SandboxCheck, OnlyTheOwnProcessWithoutFilterIsAnswered) {
  const pid_t parent = getpid();
  const Ended ended = inChild([parent] {
    if (!confinedBy()) return 255;
    const pid_t self = getpid();
    return answered(parent) + answered(self + 1) * 2 + answered(self, "network-outbound") * 4 +
           answered(self, nullptr, 1) * 8;
  });
  EXPECT_TRUE(ended.exited) << "signal " << ended.signal;
  EXPECT_EQ(ended.status, 0) << "bits: parent, other pid, operation, type answered 1";
}

// Filters another runtime might have installed, each with no-new-privileges set.
enum class OtherFilter { kNone, kAllowAll, kMarkerRefused };

int underOtherFilter(OtherFilter kind) {
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return 255;
  if (kind == OtherFilter::kNone) return answered(getpid());
  scmp_filter_ctx context = seccomp_init(SCMP_ACT_ALLOW);
  if (context == nullptr) return 255;
  if (kind == OtherFilter::kMarkerRefused &&
      seccomp_rule_add(context, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(prctl), 1,
                       SCMP_A0_64(SCMP_CMP_EQ, sandbox::kMarkerOption)) != 0) {
    return 255;
  }
  const int loaded = seccomp_load(context);
  seccomp_release(context);
  if (loaded != 0 || prctl(PR_GET_SECCOMP, 0, 0, 0, 0) != 2) return 255;
  return answered(getpid());
}

TEST(SandboxCheck, AnotherFilterIsNotOurs) {
  for (const OtherFilter kind :
       {OtherFilter::kNone, OtherFilter::kAllowAll, OtherFilter::kMarkerRefused}) {
    const Ended ended = inChild([kind] { return underOtherFilter(kind); });
    EXPECT_TRUE(ended.exited) << static_cast<int>(kind) << " signal " << ended.signal;
    EXPECT_EQ(ended.status, 0) << static_cast<int>(kind);
  }
}

}  // namespace
}  // namespace ostrel::test

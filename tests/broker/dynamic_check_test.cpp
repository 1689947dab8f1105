// The check of the running relay, made deterministic: the file at the relay's path passes
// the static check and is then replaced before the spawn. The held child must be refused
// and must die without having run.
#include <csignal>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "broker/relay_requirement.h"
#include "common/unique_fd.h"
#include "platform/codesign/codesign.h"
#include "platform/spawn/spawn.h"
#include "tests/broker/helpers.h"

namespace ostrel::test {
namespace {

struct RequirementFree {
  void operator()(codesign::Requirement* requirement) const { codesign::released(requirement); }
};

TEST(DynamicCheck, RelayReplacedAfterTheStaticCheckIsRefusedBeforeItRuns) {
  const std::unique_ptr<codesign::Requirement, RequirementFree> requirement(
      codesign::compiledRequirement(relayRequirement()));
  ASSERT_TRUE(requirement);
  const struct {
    const char* name;
    const char* replacement;  // null: left as it was
    bool satisfies;
  } cases[] = {
      {"left in place", nullptr, true},
      {"replaced by an unsigned copy", OSTREL_PLAIN_PROBE, false},
      {"replaced by a copy signed under another identifier", OSTREL_OTHER_IDENTIFIER_PROBE, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir scratch;
    const std::string relay = scratch.path + "/ostrel-tavrin";
    ASSERT_TRUE(copied(OSTREL_SIGNED_PROBE, relay));
    ASSERT_TRUE(codesign::fileSatisfies(relay.c_str(), *requirement));
    if (c.replacement != nullptr) {
      const std::string swapped = scratch.path + "/swapped";
      ASSERT_TRUE(copied(c.replacement, swapped));
      ASSERT_EQ(rename(swapped.c_str(), relay.c_str()), 0);
    }

    int in[2], out[2], err[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    ASSERT_EQ(pipe(err), 0);
    UniqueFd inWrite(in[1]), outRead(out[0]), errRead(err[0]);
    const pid_t pid = spawn::spawnedSuspended(relay.c_str(), in[0], out[1], err[1]);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    ASSERT_GE(pid, 1);
    EXPECT_EQ(codesign::processSatisfies(pid, *requirement), c.satisfies);

    // Either way the child has not run yet; the test then kills it as the broker would.
    EXPECT_EQ(contents("/proc/" + std::to_string(pid) + "/maps").find("libc"), std::string::npos);
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    const Arrival output = arrived(outRead.get(), 1, 5000);
    EXPECT_TRUE(output.ended);
    EXPECT_EQ(output.bytes, "");
  }
}

}  // namespace
}  // namespace ostrel::test

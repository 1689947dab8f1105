// The check of the running relay: the held process must execute the very sealed copy that
// the static check read. Any other file, even one with the same bytes, or the same file
// without its seals, is refused; the child dies without having run.
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "broker/relay_requirement.h"
#include "common/pipes.h"
#include "common/unique_fd.h"
#include "platform/codesign/codesign.h"
#include "platform/codesign/image_file.h"
#include "platform/spawn/spawn.h"
#include "tests/broker/helpers.h"

namespace ostrel::test {
namespace {

struct RequirementFree {
  void operator()(codesign::Requirement* requirement) const { codesign::released(requirement); }
};

UniqueFd opened(const char* path) { return UniqueFd(open(path, O_RDONLY | O_CLOEXEC)); }

TEST(DynamicCheck, TheHeldProcessMustRunTheSealedCopyThatWasChecked) {
  const std::unique_ptr<codesign::Requirement, RequirementFree> requirement(
      codesign::compiledRequirement(relayRequirement()));
  ASSERT_TRUE(requirement);
  const UniqueFd file = opened(OSTREL_SIGNED_PROBE);
  const UniqueFd copy = codesign::sealedCopy(file.get(), "ostrel-tavrin");
  const UniqueFd twin = codesign::sealedCopy(file.get(), "ostrel-tavrin");
  ASSERT_TRUE(copy.valid() && twin.valid());
  ASSERT_TRUE(codesign::imageSatisfies(copy.get(), *requirement));
  EXPECT_FALSE(codesign::imageSatisfies(opened(OSTREL_PLAIN_PROBE).get(), *requirement));
  // Sealed for good: not writable, not resizable, and the seals themselves fixed.
  EXPECT_EQ(pwrite(copy.get(), "x", 1, 0), -1);
  EXPECT_NE(ftruncate(copy.get(), 1), 0);
  EXPECT_NE(fcntl(copy.get(), F_ADD_SEALS, F_SEAL_FUTURE_WRITE), 0);

  const struct {
    const char* name;
    int executed;
    int checked;
    bool runs;
  } cases[] = {
      {"the sealed copy", copy.get(), copy.get(), true},
      {"another sealed copy of the same bytes", twin.get(), copy.get(), false},
      {"the file the copy was made from", file.get(), copy.get(), false},
      {"the file itself, which is not sealed", file.get(), file.get(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe in = madePipe(0), out = madePipe(0), err = madePipe(0);
    const pid_t pid = spawn::spawnedSuspended(c.executed, OSTREL_SIGNED_PROBE, in.read.get(),
                                              out.write.get(), err.write.get());
    in.read.reset();
    out.write.reset();
    err.write.reset();
    ASSERT_GE(pid, 1);
    EXPECT_EQ(codesign::processRunsImage(pid, c.checked), c.runs);

    // Either way the child has not run yet; the test then kills it as the broker would.
    EXPECT_EQ(contents("/proc/" + std::to_string(pid) + "/maps").find("libc"), std::string::npos);
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    const Arrival output = arrived(out.read.get(), 1, 5000);
    EXPECT_TRUE(output.ended);
    EXPECT_EQ(output.bytes, "");
  }
}

}  // namespace
}  // namespace ostrel::test

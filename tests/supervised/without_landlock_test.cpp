// The relay as installed, on a kernel without Landlock (the call that asks for it fails
// with ENOSYS): it picks the connect supervisor by itself and is confined before its first
// input byte, holding only its standard streams, with its supervisor as its one child.
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "platform/sandbox/user_notification.h"
#include "tests/support/process.h"

namespace ostrel::test {
namespace {

std::string contents(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

TEST(RelayWithoutLandlock, ConfinedWithItsSupervisorWhileWaitingForTheRequest) {
  if (!sandbox::supervisedConnectAvailable())
    GTEST_SKIP() << "this kernel has no seccomp user notification with ADDFD (5.9 and later)";
  Launch launch;
  launch.program = OSTREL_DENIED;
  launch.args = {"landlock_create_ruleset", "38", OSTREL_RELAY_PATH};  // ENOSYS
  launch.keepInputOpen = true;
  Running running = started(launch);
  ASSERT_GT(running.pid, 0);
  const bool waiting = blockedReadingInput(running.pid);
  EXPECT_TRUE(waiting);
  if (waiting) {
    const std::string proc = "/proc/" + std::to_string(running.pid);
    const std::string status = contents(proc + "/status");
    EXPECT_NE(status.find("Seccomp:\t2\n"), std::string::npos) << status;
    EXPECT_EQ(openDescriptors(running.pid), (std::vector<int>{0, 1, 2}));
    const std::string children =
        contents(proc + "/task/" + std::to_string(running.pid) + "/children");
    ASSERT_FALSE(children.empty());
    const std::string supervisor = "/proc/" + std::to_string(std::stoi(children));
    EXPECT_NE(contents(supervisor + "/status").find("Seccomp:\t2\n"), std::string::npos);
  }
  running.in.reset();
  launch.keepInputOpen = false;
  const Outcome outcome = finished(running, launch);
  EXPECT_TRUE(outcome.exited) << "signal " << outcome.signal;
  EXPECT_EQ(outcome.status, 65);
  EXPECT_EQ(outcome.err, "ostrel-tavrin: request refused\n");
}

}  // namespace
}  // namespace ostrel::test

// The real relay, watched from outside while it waits for its request: what the kernel
// shows about a confined process, and that the confined process still reports and exits.
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "tests/support/process.h"

namespace ostrel::test {
namespace {

std::string contents(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

std::string procFile(pid_t pid, const char* name) {
  return contents("/proc/" + std::to_string(pid) + "/" + name);
}

// The soft and hard values of one row of /proc/PID/limits, e.g. "0 0".
std::string limitRow(const std::string& limits, const std::string& name) {
  std::istringstream lines(limits);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind(name, 0) != 0) continue;
    std::istringstream fields(line.substr(name.size()));
    std::string soft, hard;
    fields >> soft >> hard;
    return soft + " " + hard;
  }
  return "missing";
}

TEST(ConfinedRelay, ShowsItsConfinementWhileWaitingForTheRequest) {
  Launch launch;
  launch.program = OSTREL_RELAY_PATH;
  launch.keepInputOpen = true;
  Running running = started(launch);
  ASSERT_GT(running.pid, 0);
  // Blocked reading its request: start-up and confinement lie behind it.
  const bool waiting = blockedReadingInput(running.pid);
  EXPECT_TRUE(waiting);
  if (waiting) {
    const std::string status = procFile(running.pid, "status");
    EXPECT_NE(status.find("Seccomp:\t2\n"), std::string::npos) << status;
    EXPECT_NE(status.find("NoNewPrivs:\t1\n"), std::string::npos) << status;
    const std::string limits = procFile(running.pid, "limits");
    EXPECT_EQ(limitRow(limits, "Max processes"), "0 0") << limits;
    EXPECT_EQ(limitRow(limits, "Max core file size"), "0 0") << limits;
    EXPECT_EQ(limitRow(limits, "Max file size"), "0 0") << limits;
    EXPECT_EQ(openDescriptors(running.pid), (std::vector<int>{0, 1, 2}));
  }

  // End of input: an empty request, refused by a relay that can still report and exit.
  running.in.reset();
  launch.keepInputOpen = false;
  const Outcome outcome = finished(running, launch);
  EXPECT_TRUE(outcome.exited) << "signal " << outcome.signal;
  EXPECT_EQ(outcome.status, 65);
  EXPECT_EQ(outcome.err, "ostrel-tavrin: request refused\n");
  EXPECT_EQ(outcome.out, "");
}

}  // namespace
}  // namespace ostrel::test

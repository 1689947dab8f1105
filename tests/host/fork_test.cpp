// A handle copied into a child by fork: the child's end of it lets the broker be, and the
// process that started the broker keeps it, running and answering, to end it itself.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/clock.h"
#include "host/broker_process.h"
#include "ostrel/host.h"
#include "tests/broker/helpers.h"

namespace ostrel::test {
namespace {

TEST(ForkedHandle, AChildsEndLeavesTheBrokerToItsStarter) {
  ostrel_broker* broker = ostrel_start(binPath("ostrel-starter").c_str(), nullptr);
  ASSERT_NE(broker, nullptr) << ostrel_start_failure();
  const pid_t child = fork();
  if (child == 0) {
    // Quick, and with nothing to report: a wait for the broker would be neither.
    const long long begun = monotonicMs();
    const int status = ostrel_end(broker);
    _exit(status == -1 && monotonicMs() - begun < host::kBrokerKillWaitMs ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  const int childStatus = endedWithin(child, 20000);
  EXPECT_TRUE(WIFEXITED(childStatus) && WEXITSTATUS(childStatus) == 0) << childStatus;
  // The broker ends when its starter closes the socket, by its own exit: not by a signal.
  const int status = ostrel_end(broker);
  EXPECT_TRUE(WIFEXITED(status)) << status;
}

}  // namespace
}  // namespace ostrel::test

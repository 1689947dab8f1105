// The broker's command loop and its one child slot, driven over the socket with a signed
// probe as the relay.
#include <csignal>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "host/broker_process.h"
#include "host/commands.h"
#include "tests/broker/helpers.h"
#include "tests/support/blocking_kit.h"

namespace ostrel::test {
namespace {

constexpr int kQuietMs = 200;  // how long "no reply" is watched for

// Puts a reply back into the two bytes it had on the socket, so tests compare one string: exit 65
// gives "XA", an end without exit status gives "Z" and a zero byte. A failed conversation gives
// its reason text instead, which matches neither form and shows up in the failed comparison.
std::string twoBytes(const host::EndReply& reply) {
  if (reply.failure != OSTREL_OK) return ostrel_reason_text(reply.failure);
  if (reply.exited) return std::string("X") + static_cast<char>(reply.status);
  return std::string("Z") + '\0';
}
// The explicit length keeps the zero byte; built from the literal alone, the string would stop
// after "Z".
const std::string kNoStatus("Z\0", 2);

// Signal 0 only asks whether the process exists. A zombie still exists, so this turns true only
// after someone has reaped the child, not merely when it has died.
bool gone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

class CommandLoop : public testing::Test {
 protected:
  void SetUp() override {
    broker = host::brokerStarted(deployment.broker.c_str());
    ASSERT_GE(broker.pid, 1);
  }
  void TearDown() override { host::brokerEnded(broker); }

  // "s", the order to the probe, and the started relay's ends.
  host::StartReply started(const std::string& order) {
    host::StartReply reply = host::relayStarted(broker);
    EXPECT_TRUE(reply.started) << ostrel_reason_text(reply.failure);
    // An empty order writes nothing, and a start that failed has no input to write to.
    if (reply.started && !order.empty()) {
      EXPECT_EQ(write(reply.input.get(), order.data(), order.size()),
                static_cast<ssize_t>(order.size()));
    }
    return reply;
  }

  // A probe that holds: its process id once it has said so.
  pid_t held(host::StartReply& reply, const std::string& order = "hold\n") {
    // The caller owns the reply, so the relay's pipe ends stay open after this returns.
    reply = started(order);
    std::istringstream words(lineArrived(reply.output.get(), 10000));
    std::string said;
    // Stays -1 when no line came; callers assert at least 1 before they use it.
    pid_t pid = -1;
    words >> said >> pid;
    EXPECT_EQ(said, "held");
    return pid;
  }

  // Takes the full kQuietMs when the broker is silent, since arrived returns sooner only for a
  // byte or the socket's end.
  void expectNoReply() { EXPECT_EQ(arrived(broker.socket.get(), 1, kQuietMs).bytes, ""); }

  // The broker ended by itself with status 0 and wrote nothing more.
  void expectEndedSilently() {
    // Asks for more than one reply's two bytes, so that a stray answer is shown whole; the
    // socket's end stops the wait early.
    const Arrival rest = arrived(broker.socket.get(), 16, 10000);
    EXPECT_EQ(rest.bytes, "");
    EXPECT_TRUE(rest.ended);
    // A broker that had to be killed gives -1, which WIFEXITED rejects, so a late end cannot pass
    // as status 0.
    const int status = endedWithin(broker.pid, 10000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The process is reaped and its number may be reused. The tests that loop over bytes take -1
    // as the sign to start another broker.
    broker.pid = -1;
  }

  // Declared before the broker so that it is destroyed after it.
  Deployment deployment{OSTREL_SIGNED_PROBE};
  host::Broker broker;
};

TEST_F(CommandLoop, EndAndKillWithoutChildAnswerNoStatus) {
  // Each command comes twice, so an answer must also leave the loop ready for the next command.
  for (const unsigned char command : {'e', 'k', 'e', 'k'}) {
    ASSERT_TRUE(host::commandSent(broker, command));
    EXPECT_EQ(twoBytes(host::endReply(broker, host::deadlineIn(5000))), kNoStatus) << command;
  }
}

TEST_F(CommandLoop, ExitStatusesAreReportedByteForByte) {
  // 0 and 255 are the ends of the byte's range: the first must survive as a zero byte, the second
  // as 0xff.
  for (const int status : {0, 65, 69, 255}) {
    host::StartReply reply = started("exit " + std::to_string(status) + "\n");
    reply.input.reset();
    EXPECT_EQ(twoBytes(host::relayEnded(broker, host::deadlineIn(10000))),
              std::string("X") + static_cast<char>(status));
  }
}

TEST_F(CommandLoop, SecondStartIsRefusedAndLeavesTheFirstChildAlone) {
  host::StartReply first;
  const pid_t pid = held(first);
  ASSERT_GE(pid, 1);
  const host::StartReply second = host::relayStarted(broker);
  EXPECT_TRUE(second.refused);
  EXPECT_FALSE(gone(pid));
  // Still running or sleeping in its wait: not stopped, not a zombie.
  EXPECT_NE(std::string("RS").find(statusField(pid, "State").substr(0, 1)), std::string::npos);
  EXPECT_EQ(twoBytes(host::relayKilled(broker)), kNoStatus);
  // The answer to the kill must follow the reaping: a zombie would still be found here.
  EXPECT_TRUE(gone(pid));
}

TEST_F(CommandLoop, ExitedChildHoldsTheSlotUntilCollected) {
  host::StartReply reply = started("exit 7\n");
  reply.input.reset();
  // End of its output: the relay has exited, and no one has reaped it yet.
  EXPECT_TRUE(arrived(reply.output.get(), 1, 10000).ended);
  EXPECT_TRUE(host::relayStarted(broker).refused);
  EXPECT_EQ(twoBytes(host::relayEnded(broker, host::deadlineIn(10000))), std::string("X\x07"));
  // The slot is free again.
  host::StartReply again = started("exit 0\n");
  // The zero is appended as a character, because a literal's own zero would be dropped.
  EXPECT_EQ(twoBytes(host::relayEnded(broker, host::deadlineIn(10000))), std::string("X") + '\0');
}

TEST_F(CommandLoop, ChildKilledFromOutsideHasNoStatus) {
  host::StartReply reply;
  const pid_t pid = held(reply);
  // A pid of -1 or 0 would make the kill below signal many processes instead of one.
  ASSERT_GE(pid, 1);
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  EXPECT_EQ(twoBytes(host::relayEnded(broker, host::deadlineIn(10000))), kNoStatus);
}

TEST_F(CommandLoop, KillDuringExitWaitAnswersOnceAndLeavesTheBrokerReady) {
  host::StartReply reply;
  const pid_t pid = held(reply);
  ASSERT_GE(pid, 1);
  // Sent bare, because relayEnded would wait for the answer and the test has to act while the
  // broker is still waiting.
  ASSERT_TRUE(host::commandSent(broker, 'e'));
  expectNoReply();
  ASSERT_TRUE(host::commandSent(broker, 'k'));
  // One "Z" pair answers both commands; the quiet time after it would reveal a second pair.
  EXPECT_EQ(arrived(broker.socket.get(), 2, 5000).bytes, kNoStatus);
  expectNoReply();
  EXPECT_TRUE(gone(pid));
  host::StartReply next = started("exit 0\n");
  EXPECT_EQ(twoBytes(host::relayEnded(broker, host::deadlineIn(10000))), std::string("X") + '\0');
}

TEST_F(CommandLoop, AnyOtherByteDuringExitWaitEndsTheBrokerAndTheChild) {
  // Even 's' and 'e', commands at other times, are refused here: only 'k' may interrupt the wait.
  for (const unsigned char byte : {'s', 'e', '\0', 'K'}) {
    SCOPED_TRACE(byte);
    // The first pass uses the broker from SetUp; each later one needs its own, as the pass before
    // ended it.
    if (broker.pid < 0) broker = host::brokerStarted(deployment.broker.c_str());
    host::StartReply reply;
    const pid_t pid = held(reply);
    ASSERT_GE(pid, 1);
    ASSERT_TRUE(host::commandSent(broker, 'e'));
    expectNoReply();
    ASSERT_TRUE(host::commandSent(broker, byte));
    expectEndedSilently();
    EXPECT_TRUE(gone(pid));
  }
}

TEST_F(CommandLoop, NonCommandByteEndsTheBrokerWithOrWithoutChild) {
  for (const bool withChild : {false, true}) {
    // Capitals of the three commands are included, so matching must be exact. As unsigned char,
    // '\xff' is traced as 255 and not as a negative number.
    for (const unsigned char byte : {'\0', 'S', 'K', 'E', 'x', '\xff'}) {
      SCOPED_TRACE(testing::Message() << "byte " << int(byte) << (withChild ? " with child" : ""));
      if (broker.pid < 0) broker = host::brokerStarted(deployment.broker.c_str());
      host::StartReply reply;
      const pid_t pid = withChild ? held(reply) : -1;
      ASSERT_TRUE(host::commandSent(broker, byte));
      expectEndedSilently();
      if (withChild) {
        EXPECT_TRUE(gone(pid));
      }
    }
  }
}

// The host leaving while a relay runs: the relay's whole group is killed with it.
TEST_F(CommandLoop, HostLeavingKillsTheChildAndItsGroup) {
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);  // the group's orphans come back here
  host::StartReply reply = started("hold-group\n");
  std::istringstream words(lineArrived(reply.output.get(), 10000));
  std::string said;
  pid_t pid = -1, second = -1;
  words >> said >> pid >> second;
  ASSERT_EQ(said, "held");
  ASSERT_GE(second, 1);

  // No command is sent: the end of the socket alone must make the broker clean up.
  broker.socket.reset();
  const int status = endedWithin(broker.pid, 10000);
  broker.pid = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(gone(pid));
  int secondStatus = 0;
  // Works only because this process adopts orphans; the wait status then proves that SIGKILL ended
  // the second process.
  ASSERT_EQ(waitpid(second, &secondStatus, 0), second);
  EXPECT_TRUE(WIFSIGNALED(secondStatus) && WTERMSIG(secondStatus) == SIGKILL) << secondStatus;
  // The setting belongs to the whole test process, so it is undone for the tests that follow.
  prctl(PR_SET_CHILD_SUBREAPER, 0);
}

}  // namespace
}  // namespace ostrel::test

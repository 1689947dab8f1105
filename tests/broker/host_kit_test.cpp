// The host kit's reading of replies, against a stand-in broker played by the test: what it
// accepts, what it refuses and why, and that no descriptor that arrives is ever left open.
// Then whole exchanges through the C interface, each failure with its reason.
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "common/pipes.h"
#include "common/unique_fd.h"
#include "host/commands.h"
#include "ostrel/host.h"
#include "tests/broker/helpers.h"
#include "tests/support/process.h"

namespace ostrel::test {
namespace {

// The test's end of the socket plays the broker; `host` is what the kit reads from.
struct StandIn {
  host::Broker host;
  UniqueFd broker;
  StandIn() {
    SocketPair ends = madeSocketPair();
    host.socket = std::move(ends.first);
    broker = std::move(ends.second);
  }

  // One message: `data` with `count` descriptors (all on /dev/null) when count > 0.
  bool sent(const std::string& data, int count) {
    std::vector<UniqueFd> passed;
    std::vector<int> numbers;
    for (int i = 0; i < count; ++i) {
      passed.emplace_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
      numbers.push_back(passed.back().get());
    }
    iovec vector{const_cast<char*>(data.data()), data.size()};
    std::vector<char> control(count > 0 ? CMSG_SPACE(count * sizeof(int)) : 0);
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    if (count > 0) {
      message.msg_control = control.data();
      message.msg_controllen = control.size();
      cmsghdr* header = CMSG_FIRSTHDR(&message);
      header->cmsg_level = SOL_SOCKET;
      header->cmsg_type = SCM_RIGHTS;
      header->cmsg_len = CMSG_LEN(count * sizeof(int));
      std::memcpy(CMSG_DATA(header), numbers.data(), count * sizeof(int));
    }
    return sendmsg(broker.get(), &message, 0) == static_cast<ssize_t>(data.size());
  }
};

TEST(HostKit, StartReplyIsTakenOnlyInItsOneForm) {
  const struct {
    const char* name;
    std::string data;
    int descriptors;
    bool started, refused;
    ostrel_reason failure;
  } cases[] = {
      {"started", "S", 3, true, false, OSTREL_OK},
      {"not started", "N", 0, false, true, OSTREL_OK},
      {"started with two", "S", 2, false, false, OSTREL_MALFORMED_REPLY},
      {"started with four", "S", 4, false, false, OSTREL_MALFORMED_REPLY},
      {"started without any", "S", 0, false, false, OSTREL_MALFORMED_REPLY},
      {"more than the buffer holds", "S", 60, false, false, OSTREL_TRUNCATED_CONTROL},
      {"not started, yet carrying some", "N", 3, false, false, OSTREL_MALFORMED_REPLY},
      {"another byte", "X", 0, false, false, OSTREL_MALFORMED_REPLY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<int> before = openDescriptors(getpid());
    {
      StandIn standIn;
      ASSERT_TRUE(standIn.sent(c.data, c.descriptors));
      const host::StartReply reply = host::startReply(standIn.host, 1000);
      EXPECT_EQ(reply.started, c.started);
      EXPECT_EQ(reply.refused, c.refused);
      EXPECT_EQ(reply.failure, c.failure) << ostrel_reason_text(reply.failure);
      if (reply.started) {
        for (const int fd : {reply.input.get(), reply.output.get(), reply.error.get()}) {
          EXPECT_EQ(fcntl(fd, F_GETFD), FD_CLOEXEC) << fd;
        }
      }
    }
    EXPECT_EQ(openDescriptors(getpid()), before);
  }
}

TEST(HostKit, StartReplyFailsOnSilenceAndOnDeparture) {
  StandIn silent;
  EXPECT_EQ(host::startReply(silent.host, 50).failure, OSTREL_NO_REPLY);
  StandIn gone;
  gone.broker.reset();
  EXPECT_EQ(host::startReply(gone.host, 1000).failure, OSTREL_BROKER_GONE);
  StandIn quiet;
  EXPECT_EQ(host::endReply(quiet.host, 50).failure, OSTREL_NO_REPLY);
}

TEST(HostKit, TwoByteRepliesAreReadWholeAndStrictly) {
  const struct {
    const char* name;
    std::vector<std::string> pieces;  // sent one by one
    bool answered, exited;
    int status;
    ostrel_reason failure;
  } cases[] = {
      {"exited 0", {std::string("X\0", 2)}, true, true, 0, OSTREL_OK},
      {"exited 255", {"X\xff"}, true, true, 255, OSTREL_OK},
      {"exited, in two pieces", {"X", "A"}, true, true, 65, OSTREL_OK},
      {"no status", {std::string("Z\0", 2)}, true, false, -1, OSTREL_OK},
      {"no status with a non-zero byte", {"Z\x01"}, false, false, -1, OSTREL_MALFORMED_REPLY},
      {"another first byte", {std::string("S\0", 2)}, false, false, -1, OSTREL_MALFORMED_REPLY},
      {"only one byte, then gone", {"X"}, false, false, -1, OSTREL_BROKER_GONE},
      {"nothing, then gone", {}, false, false, -1, OSTREL_BROKER_GONE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandIn standIn;
    for (const std::string& piece : c.pieces)
      ASSERT_TRUE(standIn.sent(piece, 0));
    standIn.broker.reset();  // whatever was not sent will not come
    const host::EndReply reply = host::endReply(standIn.host, 1000);
    EXPECT_EQ(reply.answered, c.answered);
    EXPECT_EQ(reply.exited, c.exited);
    if (c.exited) {
      EXPECT_EQ(reply.status, c.status);
    }
    EXPECT_EQ(reply.failure, c.failure) << ostrel_reason_text(reply.failure);
  }
}

// The broker inherits nothing of the host's state: a variable, a blocked signal, ignored
// ones (one of them the C library's own), a stray descriptor.
TEST(HostKit, BrokerStartsCleanFromAnUntidyHost) {
  setenv("OSTREL_NOISE", "1", 1);
  sigset_t blocked, previousMask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  sigprocmask(SIG_BLOCK, &blocked, &previousMask);
  struct sigaction ignore {
  }, previousHangup{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGHUP, &ignore, &previousHangup);
  struct {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    unsigned long long mask;
  } ignored{SIG_IGN, 0, nullptr, 0}, standard{SIG_DFL, 0, nullptr, 0};
  ASSERT_EQ(syscall(SYS_rt_sigaction, 33, &ignored, nullptr, sizeof ignored.mask), 0);
  UniqueFd stray(open("/dev/null", O_RDONLY));

  host::Broker broker = host::brokerStarted(binPath("ostrel-starter").c_str());
  unsetenv("OSTREL_NOISE");
  sigprocmask(SIG_SETMASK, &previousMask, nullptr);
  sigaction(SIGHUP, &previousHangup, nullptr);
  syscall(SYS_rt_sigaction, 33, &standard, nullptr, sizeof standard.mask);
  ASSERT_GE(broker.pid, 1);

  // An answer at all means the environment was empty and descriptor 0 the socket.
  const host::EndReply reply = host::relayKilled(broker);
  EXPECT_TRUE(reply.answered);
  EXPECT_EQ(statusField(broker.pid, "SigBlk"), "0000000000000000");
  // Its own SIGPIPE and SIGXFSZ only.
  EXPECT_EQ(statusField(broker.pid, "SigIgn"), "0000000001001000");
  const int status = host::brokerEnded(broker);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(HostKit, BrokerThatCannotBeExecutedIsNoBroker) {
  const host::Broker broker = host::brokerStarted("/nonexistent/ostrel-starter");
  EXPECT_EQ(broker.pid, -1);
  EXPECT_FALSE(broker.socket.valid());
  int status = 0;
  EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1);  // the failed child was reaped
}

// The broker this test started, the only child of the test.
pid_t brokerOfThisTest() {
  const std::vector<pid_t> children = childrenOf(getpid());
  return children.size() == 1 ? children[0] : -1;
}

// Ends the relay by SIGTERM once it sits in pause(): started, resumed and holding.
void relayKilledWhileHolding() {
  const std::string pausing = std::to_string(SYS_pause) + " ";
  for (int tries = 0; tries < 1000; ++tries) {
    const pid_t broker = brokerOfThisTest();
    const std::vector<pid_t> relays = broker > 0 ? childrenOf(broker) : std::vector<pid_t>{};
    if (relays.size() == 1 &&
        contents("/proc/" + std::to_string(relays[0]) + "/syscall").starts_with(pausing)) {
      kill(relays[0], SIGTERM);
      return;
    }
    usleep(10000);
  }
}

// The broker's end before the exchange, seen once it is a zombie.
void brokerKilled() {
  const pid_t broker = brokerOfThisTest();
  kill(broker, SIGKILL);
  for (int tries = 0; tries < 1000 && !statusField(broker, "State").starts_with("Z"); ++tries)
    usleep(10000);
}

TEST(HostKit, ExchangeNamesWhyItFailed) {
  Deployment signedRelay(OSTREL_SIGNED_PROBE);
  Deployment unsignedRelay(OSTREL_PLAIN_PROBE);
  enum class Meanwhile { kNothing, kRelayKilled, kBrokerKilled };
  const struct {
    const char* name;
    std::string broker;
    std::string request;  // the probe's order
    int timeoutMs;
    std::size_t answerRoom;
    Meanwhile meanwhile;
    ostrel_reason reason;
    int exitStatus;
  } cases[] = {
      {"exited", signedRelay.broker, "exit 65\n", 10000, 64, Meanwhile::kNothing, OSTREL_OK, 65},
      {"no broker", signedRelay.dir.path + "/none", "exit 0\n", 10000, 64, Meanwhile::kNothing,
       OSTREL_NO_BROKER, -1},
      {"refused launch", unsignedRelay.broker, "exit 0\n", 10000, 64, Meanwhile::kNothing,
       OSTREL_REFUSED, -1},
      {"timeout", signedRelay.broker, "hold\n", 300, 64, Meanwhile::kNothing, OSTREL_TIMED_OUT, -1},
      {"relay ended by a signal", signedRelay.broker, "hold\n", 10000, 64, Meanwhile::kRelayKilled,
       OSTREL_NO_EXIT_STATUS, -1},
      {"answer larger than its buffer", signedRelay.broker, "report\n", 10000, 8,
       Meanwhile::kNothing, OSTREL_TOO_MUCH_OUTPUT, 0},
      {"broker gone", signedRelay.broker, "exit 0\n", 10000, 64, Meanwhile::kBrokerKilled,
       OSTREL_BROKER_GONE, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<int> before = openDescriptors(getpid());
    ostrel_reason reason = OSTREL_OK;
    ostrel_broker* broker = ostrel_start(c.broker.c_str(), &reason);
    if (broker == nullptr) {
      EXPECT_EQ(reason, c.reason) << ostrel_reason_text(reason);
      continue;
    }
    std::thread watcher;
    if (c.meanwhile == Meanwhile::kRelayKilled) watcher = std::thread(relayKilledWhileHolding);
    if (c.meanwhile == Meanwhile::kBrokerKilled) brokerKilled();
    std::vector<unsigned char> answerBytes(c.answerRoom);
    ostrel_buffer answer{answerBytes.data(), answerBytes.size(), 0};
    int status = 42;
    reason = ostrel_exchange(broker, c.request.data(), c.request.size(), c.timeoutMs, &answer,
                             nullptr, &status);
    if (watcher.joinable()) watcher.join();
    EXPECT_EQ(reason, c.reason) << ostrel_reason_text(reason);
    EXPECT_EQ(status, c.exitStatus);
    EXPECT_LE(answer.length, c.answerRoom);
    // A failure of the conversation spends the handle; the others leave it ready.
    const ostrel_reason next =
        ostrel_exchange(broker, "exit 3\n", 7, 10000, nullptr, nullptr, &status);
    const ostrel_reason expected = c.reason == OSTREL_BROKER_GONE ? OSTREL_OUT_OF_STEP
                                   : c.reason == OSTREL_REFUSED   ? OSTREL_REFUSED
                                                                  : OSTREL_OK;
    EXPECT_EQ(next, expected) << ostrel_reason_text(next);
    ostrel_end(broker);
    EXPECT_EQ(openDescriptors(getpid()), before);
  }
}

TEST(HostKit, CInterfaceRefusesWhatItCannotUse) {
  int status = 42;
  EXPECT_EQ(ostrel_exchange(nullptr, "", 0, 1000, nullptr, nullptr, &status), OSTREL_BAD_ARGUMENT);
  EXPECT_EQ(status, -1);
  EXPECT_EQ(ostrel_kill(nullptr), OSTREL_BAD_ARGUMENT);
  EXPECT_EQ(ostrel_end(nullptr), -1);
  Deployment signedRelay(OSTREL_SIGNED_PROBE);
  ostrel_broker* broker = ostrel_start(signedRelay.broker.c_str(), nullptr);
  ASSERT_NE(broker, nullptr);
  ostrel_buffer nowhere{nullptr, 16, 0};
  EXPECT_EQ(ostrel_exchange(broker, nullptr, 4, 1000, nullptr, nullptr, nullptr),
            OSTREL_BAD_ARGUMENT);
  EXPECT_EQ(ostrel_exchange(broker, "", 0, -1, nullptr, nullptr, nullptr), OSTREL_BAD_ARGUMENT);
  EXPECT_EQ(ostrel_exchange(broker, "", 0, 1000, &nowhere, nullptr, nullptr), OSTREL_BAD_ARGUMENT);
  EXPECT_EQ(ostrel_kill(broker), OSTREL_OK);  // none of the above said anything to the broker
  const int ended = ostrel_end(broker);
  EXPECT_TRUE(WIFEXITED(ended) && WEXITSTATUS(ended) == 0) << ended;
}

}  // namespace
}  // namespace ostrel::test

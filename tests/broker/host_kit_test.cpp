// The host kit's reading of replies, against a stand-in broker played by the test: what it
// accepts, what it refuses, and that no descriptor that arrives is ever left open.
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "common/unique_fd.h"
#include "host/commands.h"
#include "tests/broker/helpers.h"
#include "tests/support/process.h"

namespace ostrel::test {
namespace {

// The test's end of the socket plays the broker; `host` is what the kit reads from.
struct StandIn {
  host::Broker host;
  UniqueFd broker;
  StandIn() {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return;
    host.socket.reset(ends[0]);
    broker.reset(ends[1]);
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
  } cases[] = {
      {"started", "S", 3, true, false},
      {"not started", "N", 0, false, true},
      {"started with two", "S", 2, false, false},
      {"started with four", "S", 4, false, false},
      {"started without any", "S", 0, false, false},
      {"more than the buffer holds (truncated)", "S", 60, false, false},
      {"not started, yet carrying some", "N", 3, false, false},
      {"another byte", "X", 0, false, false},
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
      EXPECT_EQ(reply.failure == nullptr, c.started || c.refused);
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
  EXPECT_NE(host::startReply(silent.host, 50).failure, nullptr);
  StandIn gone;
  gone.broker.reset();
  EXPECT_NE(host::startReply(gone.host, 1000).failure, nullptr);
}

TEST(HostKit, TwoByteRepliesAreReadWholeAndStrictly) {
  const struct {
    const char* name;
    std::vector<std::string> pieces;  // sent one by one
    bool answered, exited;
    int status;
  } cases[] = {
      {"exited 0", {std::string("X\0", 2)}, true, true, 0},
      {"exited 255", {"X\xff"}, true, true, 255},
      {"exited, in two pieces", {"X", "A"}, true, true, 65},
      {"no status", {std::string("Z\0", 2)}, true, false, -1},
      {"no status with a non-zero byte", {"Z\x01"}, false, false, -1},
      {"another first byte", {"S\0"}, false, false, -1},
      {"only one byte, then gone", {"X"}, false, false, -1},
      {"nothing, then gone", {}, false, false, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandIn standIn;
    for (const std::string& piece : c.pieces) ASSERT_TRUE(standIn.sent(piece, 0));
    standIn.broker.reset();  // whatever was not sent will not come
    const host::EndReply reply = host::endReply(standIn.host, 1000);
    EXPECT_EQ(reply.answered, c.answered);
    EXPECT_EQ(reply.exited, c.exited);
    if (c.exited) {
      EXPECT_EQ(reply.status, c.status);
    }
    EXPECT_EQ(reply.failure == nullptr, c.answered);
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
  struct sigaction ignore{}, previousHangup{};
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
  EXPECT_EQ(statusField(broker.pid, "SigIgn"), "0000000000001000");  // its own SIGPIPE only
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

}  // namespace
}  // namespace ostrel::test

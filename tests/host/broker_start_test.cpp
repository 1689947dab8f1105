// Starting the broker from a host: nothing of the host's state is inherited, no child of
// another thread of the host holds the start up, and a broker that cannot be run is none.
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/clock.h"
#include "common/unique_fd.h"
#include "host/broker_process.h"
#include "host/commands.h"
#include "tests/broker/helpers.h"
#include "tests/support/blocking_kit.h"
#include "tests/support/process.h"

namespace ostrel::test {
namespace {

// A host whose other thread forks children that do not exec (a fork server, a pre-fork
// worker): each child holds whatever the host had open at that moment, and starting a
// broker must not wait for any of them to end.
TEST(KitBrokerStart, BrokerStartDoesNotWaitForChildrenOfAnotherThread) {
  constexpr int kChildLifeMs = 4000;
  std::atomic<int> starting{0};  // set to the start's number while it runs
  std::atomic<bool> done{false};
  std::vector<pid_t> forked;  // the forker's own until it is joined
  std::thread forker([&] {
    int seen = 0;
    while (!done) {
      const int now = starting.load();
      if (now == seen) continue;
      seen = now;
      // Somewhere inside the start: its spawn takes a good part of a millisecond.
      for (std::atomic<int> spin = 0; spin < (seen % 4) * 20000; ++spin) {
      }
      const pid_t pid = fork();
      if (pid == 0) {
        poll(nullptr, 0, kChildLifeMs);
        _exit(0);
      }
      if (pid > 0) forked.push_back(pid);
    }
  });
  for (int i = 1; i <= 24; ++i) {
    const long long began = monotonicMs();
    starting = i;
    host::Broker broker = host::brokerStarted(binPath("ostrel-starter").c_str());
    const long long took = monotonicMs() - began;
    EXPECT_GE(broker.pid, 1) << "start " << i;
    EXPECT_LT(took, kChildLifeMs / 2) << "start " << i;
    host::brokerEnded(broker, 100);
  }
  done = true;
  forker.join();
  for (const pid_t pid : forked) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}

// The broker inherits nothing of the host's state: a variable, a blocked signal, ignored
// ones (one of them the C library's own), a stray descriptor.
TEST(KitBrokerStart, BrokerStartsCleanFromAnUntidyHost) {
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

TEST(KitBrokerStart, BrokerThatCannotBeExecutedIsNoBroker) {
  const host::Broker broker = host::brokerStarted("/nonexistent/ostrel-starter");
  EXPECT_EQ(broker.pid, -1);
  EXPECT_FALSE(broker.socket.valid());
  int status = 0;
  EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1);  // the failed child was reaped
}

}  // namespace
}  // namespace ostrel::test

// The host's side of the broker process. Its start says which paths it tried and why each
// failed, to the thread that asked. Its end (ostrel_end), in hosts that handle their
// children themselves, signals and reaps only the broker it started, even once that
// broker's process id belongs to another process of the host, and keeps its bound whether
// the host ignores SIGCHLD, reaps with waitpid(-1), or the broker will not end.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "common/clock.h"
#include "common/io.h"
#include "common/unique_fd.h"
#include "host/broker_process.h"
#include "ostrel/host.h"
#include "tests/broker/helpers.h"

namespace ostrel::test {
namespace {

// Each failed start names the path and the system's reason; a start that succeeds clears
// it; and each thread reads its own.
TEST(BrokerStart, FailureNamesThePathAndWhy) {
  ScratchDir scratch;
  const std::string plainFile = scratch.path + "/ostrel-starter";
  ASSERT_TRUE(written(plainFile, "not a program\n", 0644));
  const struct {
    std::string path;
    std::string failure;
  } cases[] = {
      {"/nonexistent/ostrel-starter", "/nonexistent/ostrel-starter: No such file or directory"},
      {plainFile, plainFile + ": Permission denied"},
      {scratch.path, scratch.path + ": Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ostrel_reason reason = OSTREL_OK;
    EXPECT_EQ(ostrel_start(c.path.c_str(), &reason), nullptr);
    EXPECT_EQ(reason, OSTREL_NO_BROKER);
    EXPECT_EQ(std::string(ostrel_start_failure()), c.failure);
  }
  std::string elsewhere = "unread";
  std::thread([&] {
    ostrel_reason reason = OSTREL_OK;
    ostrel_broker* broker = ostrel_start(binPath("ostrel-starter").c_str(), &reason);
    elsewhere = ostrel_start_failure();
    ostrel_end(broker);
  }).join();
  EXPECT_EQ(elsewhere, "");
  EXPECT_EQ(std::string(ostrel_start_failure()), cases[2].failure) << "this thread's own";
}

// What the host did with its broker before ending it: the broker is gone, and not the
// kit's to reap.
enum class HostHandling { kIgnoresChildren, kReapsAnyChild };

// SIGCHLD as the host wants it, for as long as the object lives.
struct ChildSignal {
  explicit ChildSignal(HostHandling handling) {
    struct sigaction action {};
    action.sa_handler = handling == HostHandling::kIgnoresChildren ? SIG_IGN : SIG_DFL;
    sigaction(SIGCHLD, &action, &previous);
  }
  ~ChildSignal() { sigaction(SIGCHLD, &previous, nullptr); }
  ChildSignal(const ChildSignal&) = delete;
  ChildSignal& operator=(const ChildSignal&) = delete;
  struct sigaction previous {};
};

// Kills the broker by its number, as anything in the host may, and lets it go the way the
// host's handling of children has it. False when it is still there.
bool brokerGone(pid_t broker, HostHandling handling) {
  if (kill(broker, SIGKILL) != 0) return false;
  if (handling == HostHandling::kReapsAnyChild) {
    int status = 0;
    return waitpid(-1, &status, 0) == broker;
  }
  for (const long long until = monotonicMs() + 5000; monotonicMs() < until; usleep(1000)) {
    if (kill(broker, 0) != 0 && errno == ESRCH) return true;
  }
  return false;
}

// Bounds with room for a loaded machine; the kit's own lie far below.
constexpr int kPromptMs = 1000;

class GoneBroker : public testing::TestWithParam<HostHandling> {};

// A broker that died early and was reaped by the host (or the kernel) leaves nothing to
// wait for: the end is at once, without a status, and signals nothing.
TEST_P(GoneBroker, EndsAtOnceWithoutAStatus) {
  const ChildSignal handling(GetParam());
  host::Broker broker = host::brokerStarted(binPath("ostrel-starter").c_str());
  ASSERT_GE(broker.pid, 1);
  ASSERT_TRUE(brokerGone(broker.pid, GetParam()));

  const long long began = monotonicMs();
  EXPECT_EQ(host::brokerEnded(broker), -1);
  EXPECT_LT(monotonicMs() - began, kPromptMs);
}

// The host reuses the dead broker's process id for a child of its own before it ends the
// broker. Played in a fresh process-id namespace, where ns_last_pid hands the id out
// again: the host's child must be left alone. The host process of the scenario reports
// through its exit status.
enum Scenario : int {
  kUntouched = 0,
  kUnavailable = 77,  // no namespace or no ns_last_pid here
  kNoBroker = 10,
  kNotGone = 11,
  kStatusGiven = 12,
  kChildTouched = 13,
  kTooSlow = 14,
};

[[noreturn]] void hostReusingTheId(HostHandling handling) {
  const ChildSignal childSignal(handling);
  host::Broker broker = host::brokerStarted(binPath("ostrel-starter").c_str());
  if (broker.pid < 1) _exit(kNoBroker);
  const pid_t reused = broker.pid;
  if (!brokerGone(reused, handling)) _exit(kNotGone);

  const std::string before = std::to_string(reused - 1);
  const UniqueFd last(open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC));
  if (!last.valid() || !writtenAll(last.get(), before.data(), before.size())) _exit(kUnavailable);
  const pid_t own = fork();
  if (own == 0) {
    pause();
    _exit(0);
  }
  if (own != reused) _exit(kUnavailable);

  const long long began = monotonicMs();
  const int status = host::brokerEnded(broker);
  const long long took = monotonicMs() - began;
  int ownStatus = 0;
  const bool alive = handling == HostHandling::kIgnoresChildren
                         ? kill(own, 0) == 0
                         : waitpid(own, &ownStatus, WNOHANG) == 0;
  if (!alive) _exit(kChildTouched);
  if (status != -1) _exit(kStatusGiven);
  _exit(took < kPromptMs ? kUntouched : kTooSlow);
}

class ReusedId : public testing::TestWithParam<HostHandling> {};

TEST_P(ReusedId, AnotherChildOfTheHostIsLeftAlone) {
  const pid_t outer = fork();
  ASSERT_GE(outer, 0);
  if (outer == 0) {
    // Ends with its host: the namespace's first process takes every other one with it.
    if (unshare(CLONE_NEWPID) != 0) _exit(kUnavailable);
    const pid_t first = fork();
    if (first == 0) hostReusingTheId(GetParam());
    int status = 0;
    if (first < 0 || waitpid(first, &status, 0) != first) _exit(kUnavailable);
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : kUnavailable);
  }
  int status = 0;
  ASSERT_EQ(waitpid(outer, &status, 0), outer);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) == kUnavailable) {
    GTEST_SKIP() << "no process-id namespace of our own, or no ns_last_pid, here";
  }
  EXPECT_NE(WEXITSTATUS(status), kChildTouched) << "the host's own child was signalled or reaped";
  EXPECT_NE(WEXITSTATUS(status), kStatusGiven)
      << "a status was given for a broker reaped elsewhere";
  EXPECT_EQ(WEXITSTATUS(status), kUntouched);
}

const auto kHandlings =
    testing::Values(HostHandling::kIgnoresChildren, HostHandling::kReapsAnyChild);
const auto kHandlingName = [](const testing::TestParamInfo<HostHandling>& info) {
  return info.param == HostHandling::kIgnoresChildren ? std::string("SigchldIgnored")
                                                      : std::string("WaitpidAny");
};
INSTANTIATE_TEST_SUITE_P(Hosts, GoneBroker, kHandlings, kHandlingName);
INSTANTIATE_TEST_SUITE_P(Hosts, ReusedId, kHandlings, kHandlingName);

// A broker that does not end by itself (stopped here) is killed at the bound, through its
// process descriptor, and reaped with the status of that kill.
TEST(BrokerEnd, KillsABrokerThatDoesNotEnd) {
  host::Broker broker = host::brokerStarted(binPath("ostrel-starter").c_str());
  ASSERT_GE(broker.pid, 1);
  ASSERT_EQ(kill(broker.pid, SIGSTOP), 0);
  constexpr int kTimeoutMs = 300;
  const long long began = monotonicMs();
  const int status = host::brokerEnded(broker, kTimeoutMs);
  const long long took = monotonicMs() - began;
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "wait status " << status;
  EXPECT_GE(took, kTimeoutMs);
  EXPECT_LT(took, kTimeoutMs + host::kBrokerKillWaitMs + kPromptMs);
}

}  // namespace
}  // namespace ostrel::test

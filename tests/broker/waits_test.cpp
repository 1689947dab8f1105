// Every reply of the broker within a bound, whatever other processes of its user do to its
// children and whatever limits its host left it: signals to a child before its exec, a
// tracer attached to the relay, a file-size limit below the relay's size.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "common/clock.h"
#include "common/descriptors.h"
#include "common/pipes.h"
#include "host/broker_process.h"
#include "host/commands.h"
#include "platform/spawn/spawn.h"
#include "tests/broker/helpers.h"
#include "tests/support/blocking_kit.h"

namespace ostrel::test {
namespace {

// Bounds with room for a loaded machine; the broker's own are far below them.
constexpr int kStartReplyMs = spawn::kExecStopWaitMs + 3000;
constexpr int kEndReplyMs = 3000;
constexpr int kBrokerEndMs = 5000;

const std::string kNoStatus("Z\0", 2);

std::string twoBytes(const host::EndReply& reply) {
  if (reply.failure != OSTREL_OK) return ostrel_reason_text(reply.failure);
  if (reply.exited) return std::string("X") + static_cast<char>(reply.status);
  return std::string("Z") + '\0';
}

std::string endAnswer(const host::Broker& broker, unsigned char command) {
  if (!host::commandSent(broker, command)) return "not sent";
  return twoBytes(host::endReply(broker, host::deadlineIn(kEndReplyMs)));
}

// The broker ended by itself, with status 0, once the host closed its end.
void expectEndsWithItsHost(host::Broker& broker) {
  const int status = host::brokerEnded(broker, kBrokerEndMs);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
}

// A process of the test's user, and so of the broker's, that does something to other
// processes until it is killed.
struct Helper {
  pid_t pid = -1;
  ~Helper() { ended(); }
  void ended() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      int status = 0;
      waitpid(pid, &status, 0);
    }
    pid = -1;
  }
};

// Sends `signal` to every child of the broker and to its group, over and over, a fifth of
// a millisecond apart: often enough to land between spawn and exec, without taking a core.
void signalsChildren(Helper& helper, pid_t broker, int signal) {
  helper.pid = fork();
  if (helper.pid != 0) return;
  // Not a holder of the host's end of the command socket.
  closedFrom(3);
  for (;;) {
    for (const pid_t child : childrenOf(broker)) {
      kill(child, signal);
      kill(-child, signal);
    }
    usleep(200);
  }
}

class SignalledChild : public testing::TestWithParam<int> {};

// A signal that reaches the child between its spawn and its exec (where it waits, traced,
// for the broker) costs at most that one start: every command is still answered in time,
// the first start once the signals stop runs the relay, and the host's leaving still ends
// the broker.
TEST_P(SignalledChild, CostsAStartNotTheBroker) {
  Deployment deployment(OSTREL_SIGNED_PROBE);
  host::Broker broker = host::brokerStarted(deployment.broker.c_str());
  ASSERT_GE(broker.pid, 1);
  Helper signaller;
  signalsChildren(signaller, broker.pid, GetParam());
  ASSERT_GE(signaller.pid, 1);

  // Whether a round starts depends on where the signal lands; that every round is answered
  // in time does not.
  constexpr int kRounds = 150;
  int started = 0;
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_TRUE(host::commandSent(broker, 's'));
    const host::StartReply reply = host::startReply(broker, host::deadlineIn(kStartReplyMs));
    ASSERT_TRUE(reply.started || reply.refused)
        << "round " << round << ": " << ostrel_reason_text(reply.failure);
    started += reply.started ? 1 : 0;
    ASSERT_EQ(endAnswer(broker, 'k'), kNoStatus) << "round " << round;
  }
  RecordProperty("started", started);
  signaller.ended();
  host::StartReply reply = host::relayStarted(broker, host::deadlineIn(kStartReplyMs));
  ASSERT_TRUE(reply.started) << ostrel_reason_text(reply.failure);
  ASSERT_EQ(write(reply.input.get(), "exit 9\n", 7), 7);
  EXPECT_EQ(twoBytes(host::relayEnded(broker, host::deadlineIn(kStartReplyMs))), "X\x09");
  expectEndsWithItsHost(broker);
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalledChild, testing::Values(SIGURG, SIGSTOP),
                         [](const testing::TestParamInfo<int>& info) {
                           return std::string(sigabbrev_np(info.param));
                         });

// Attaches to each process id it is given and never collects anything; answers each with
// errno (0 for attached).
struct Tracer : Helper {
  UniqueFd orders, answers;
  Tracer() {
    Pipe toTracer = madePipe(), fromTracer = madePipe();
    pid = fork();
    if (pid == 0) {
      toTracer.write.reset();
      fromTracer.read.reset();
      pid_t tracee = 0;
      while (read(toTracer.read.get(), &tracee, sizeof tracee) == sizeof tracee) {
        const int error = ptrace(PTRACE_SEIZE, tracee, nullptr, nullptr) == 0 ? 0 : errno;
        if (write(fromTracer.write.get(), &error, sizeof error) != sizeof error) _exit(1);
      }
      pause();
      _exit(0);
    }
    orders = std::move(toTracer.write);
    answers = std::move(fromTracer.read);
  }
  int attached(pid_t tracee) {
    int error = EIO;
    if (write(orders.get(), &tracee, sizeof tracee) != sizeof tracee ||
        read(answers.get(), &error, sizeof error) != sizeof error)
      return EIO;
    return error;
  }
};

// A held probe's process id; -1 when it was not started.
pid_t heldRelay(const host::Broker& broker, host::StartReply& reply) {
  if (!host::commandSent(broker, 's')) return -1;
  reply = host::startReply(broker, host::deadlineIn(kStartReplyMs));
  if (!reply.started || write(reply.input.get(), "hold\n", 5) != 5) return -1;
  std::istringstream words(lineArrived(reply.output.get(), 10000));
  std::string said;
  pid_t pid = -1;
  words >> said >> pid;
  return said == "held" ? pid : -1;
}

bool zombie(pid_t pid) {
  for (const long long until = monotonicMs() + 5000; monotonicMs() < until; usleep(1000)) {
    if (statusField(pid, "State").rfind("Z", 0) == 0) return true;
  }
  return false;
}

// Any process of the broker's user may trace the relay once it runs. Its exit then goes
// to that tracer first, for as long as the tracer likes; the broker answers all the same,
// reaps the relay once the tracer lets go, and refuses new relays only while too many
// killed ones wait for that.
TEST(TracedRelay, AnotherTracerHoldsNoReplyBack) {
  // Made first, so that it holds no copy of the host's end of the command socket.
  Tracer tracer;
  ASSERT_GE(tracer.pid, 1);
  Deployment deployment(OSTREL_SIGNED_PROBE);
  host::Broker broker = host::brokerStarted(deployment.broker.c_str());
  ASSERT_GE(broker.pid, 1);

  int refusedAt = -1;
  for (int round = 0; round < 10 && refusedAt < 0; ++round) {
    SCOPED_TRACE(round);
    host::StartReply reply;
    const pid_t relay = heldRelay(broker, reply);
    if (reply.refused) {
      refusedAt = round;
      break;
    }
    ASSERT_GE(relay, 1) << ostrel_reason_text(reply.failure);
    const int error = tracer.attached(relay);
    if (round == 0 && (error == EPERM || error == EACCES)) {
      ASSERT_EQ(endAnswer(broker, 'k'), kNoStatus);
      GTEST_SKIP() << "this system does not let one process of a user trace another's child "
                      "(Yama ptrace_scope or a security module): "
                   << std::strerror(error);
    }
    ASSERT_EQ(error, 0) << std::strerror(error);
    if (round % 2 == 0) {
      // "k": the relay is killed, and its reaping left for later.
      EXPECT_EQ(endAnswer(broker, 'k'), kNoStatus);
    } else {
      // "e" for a relay that has ended while its exit is the tracer's: no status, at once.
      ASSERT_EQ(kill(relay, SIGKILL), 0);
      ASSERT_TRUE(zombie(relay));
      EXPECT_EQ(endAnswer(broker, 'e'), kNoStatus);
    }
    EXPECT_EQ(endAnswer(broker, 'e'), kNoStatus) << "no child any more";
  }
  EXPECT_GE(refusedAt, 1) << "killed relays kept for later reaping are bounded";

  // The tracer gone, its former tracees are the broker's to reap: starts work again, and
  // nothing is left over.
  kill(tracer.pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(tracer.pid, &status, 0), tracer.pid);
  tracer.pid = -1;
  host::StartReply reply;
  ASSERT_GE(heldRelay(broker, reply), 1) << ostrel_reason_text(reply.failure);
  EXPECT_EQ(endAnswer(broker, 'k'), kNoStatus);
  EXPECT_EQ(childrenOf(broker.pid), std::vector<pid_t>{});
  expectEndsWithItsHost(broker);
}

// A process of the host's user may trace the broker itself; its exit then goes to that
// tracer first. The host's end keeps its bound all the same and leaves the broker behind, a
// zombie that becomes the host's to reap once the tracer lets go.
TEST(TracedBroker, HeldExitCostsTheEndItsBoundOnly) {
  // Made first, so that it holds no copy of the host's end of the command socket.
  Tracer tracer;
  ASSERT_GE(tracer.pid, 1);
  host::Broker broker = host::brokerStarted(binPath("ostrel-starter").c_str());
  ASSERT_GE(broker.pid, 1);
  const pid_t traced = broker.pid;
  const int error = tracer.attached(traced);
  if (error == EPERM || error == EACCES) {
    host::brokerEnded(broker);
    GTEST_SKIP() << "this system does not let one process of a user trace another's child "
                    "(Yama ptrace_scope or a security module): "
                 << std::strerror(error);
  }
  ASSERT_EQ(error, 0) << std::strerror(error);

  // A tracer that held on for ever would hold a wait without a bound for ever too: this
  // one lets go after a while, so that such a wait shows as a time, not a hang.
  constexpr int kTracerHoldsMs = 10000;
  std::atomic<bool> ended = false;
  std::thread letGo([&] {
    for (const long long until = monotonicMs() + kTracerHoldsMs; !ended && monotonicMs() < until;)
      usleep(10000);
    kill(tracer.pid, SIGKILL);
  });
  constexpr int kTimeoutMs = 1000;
  const long long began = monotonicMs();
  const int status = host::brokerEnded(broker, kTimeoutMs);
  const long long took = monotonicMs() - began;
  ended = true;
  letGo.join();
  EXPECT_EQ(status, -1) << "wait status " << status;
  EXPECT_LT(took, kTimeoutMs + host::kBrokerKillWaitMs + 2000);

  int tracerStatus = 0;
  ASSERT_EQ(waitpid(tracer.pid, &tracerStatus, 0), tracer.pid);
  tracer.pid = -1;
  // The tracer gone, the broker it held is the test's own zombie child.
  int brokerStatus = 0;
  ASSERT_EQ(waitpid(traced, &brokerStatus, 0), traced);
  EXPECT_TRUE(WIFEXITED(brokerStatus) && WEXITSTATUS(brokerStatus) == 0) << brokerStatus;
}

// The file-size limit the host left the broker, set on the running broker.
void fileSizeLimited(pid_t broker, rlim_t soft, rlim_t hard) {
  const rlimit limit{soft, hard};
  ASSERT_EQ(prlimit(broker, RLIMIT_FSIZE, &limit, nullptr), 0) << std::strerror(errno);
}

// The sealed copy of the relay is a file and counts against RLIMIT_FSIZE: a limit below the
// relay's size neither kills the broker (SIGXFSZ) nor, as far as the hard limit allows,
// stops the start.
TEST(FileSizeLimit, BelowTheRelaysSize) {
  rlimit own{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &own), 0);
  if (own.rlim_max != RLIM_INFINITY) GTEST_SKIP() << "the test's own hard file-size limit is set";
  struct stat relay {};
  ASSERT_EQ(stat(OSTREL_SIGNED_PROBE, &relay), 0);
  const rlim_t below = static_cast<rlim_t>(relay.st_size) / 2;
  const struct {
    const char* name;
    rlim_t soft, hard;
    bool started;
  } cases[] = {
      {"soft limit below, hard unlimited", below, RLIM_INFINITY, true},
      {"hard limit below", below, below, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Deployment deployment(OSTREL_SIGNED_PROBE);
    host::Broker broker = host::brokerStarted(deployment.broker.c_str());
    ASSERT_GE(broker.pid, 1);
    fileSizeLimited(broker.pid, c.soft, c.hard);
    const host::StartReply reply = host::relayStarted(broker, host::deadlineIn(kStartReplyMs));
    EXPECT_EQ(reply.started, c.started) << ostrel_reason_text(reply.failure);
    EXPECT_EQ(reply.refused, !c.started) << ostrel_reason_text(reply.failure);
    EXPECT_EQ(endAnswer(broker, 'k'), kNoStatus) << "the broker still answers";
    expectEndsWithItsHost(broker);
  }
}

}  // namespace
}  // namespace ostrel::test

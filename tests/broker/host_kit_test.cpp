// The host kit's reading of replies, against a stand-in broker played by the test: what it
// accepts, what it refuses and why, and that no descriptor that arrives is ever left open.
// Then whole exchanges through the C interface, each failure with its reason.
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/pipes.h"
#include "common/unique_fd.h"
#include "host/commands.h"
#include "host/exchange.h"
#include "ostrel/host.h"
#include "tests/broker/helpers.h"
#include "tests/support/blocking_kit.h"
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
    return sent(data, numbers);
  }

  // One message: `data` with these descriptors, which stay the caller's.
  bool sent(const std::string& data, const std::vector<int>& numbers) {
    iovec vector{const_cast<char*>(data.data()), data.size()};
    std::vector<char> control(numbers.empty() ? 0 : CMSG_SPACE(numbers.size() * sizeof(int)));
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    if (!numbers.empty()) {
      message.msg_control = control.data();
      message.msg_controllen = control.size();
      cmsghdr* header = CMSG_FIRSTHDR(&message);
      header->cmsg_level = SOL_SOCKET;
      header->cmsg_type = SCM_RIGHTS;
      header->cmsg_len = CMSG_LEN(numbers.size() * sizeof(int));
      std::memcpy(CMSG_DATA(header), numbers.data(), numbers.size() * sizeof(int));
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
      {"started, but with three descriptors on /dev/null", "S", 3, false, false,
       OSTREL_BAD_DESCRIPTOR},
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
      const host::StartReply reply = host::startReply(standIn.host, host::deadlineIn(1000));
      EXPECT_EQ(reply.started, c.started);
      EXPECT_EQ(reply.refused, c.refused);
      EXPECT_EQ(reply.failure, c.failure) << ostrel_reason_text(reply.failure);
    }
    EXPECT_EQ(openDescriptors(getpid()), before);
  }
}

TEST(HostKit, StartReplyFailsOnSilenceAndOnDeparture) {
  StandIn silent;
  EXPECT_EQ(host::startReply(silent.host, host::deadlineIn(50)).failure, OSTREL_NO_REPLY);
  StandIn gone;
  gone.broker.reset();
  EXPECT_EQ(host::startReply(gone.host, host::deadlineIn(1000)).failure, OSTREL_BROKER_GONE);
  StandIn quiet;
  EXPECT_EQ(host::endReply(quiet.host, host::deadlineIn(50)).failure, OSTREL_NO_REPLY);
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
    const host::EndReply reply = host::endReply(standIn.host, host::deadlineIn(1000));
    EXPECT_EQ(reply.answered, c.answered);
    EXPECT_EQ(reply.exited, c.exited);
    if (c.exited) {
      EXPECT_EQ(reply.status, c.status);
    }
    EXPECT_EQ(reply.failure, c.failure) << ostrel_reason_text(reply.failure);
  }
}

// Ends of every kind a broker could pass with "S"; the test keeps the other ends open.
struct Ends {
  Pipe input = madePipe(), output = madePipe(), error = madePipe();
  SocketPair socket = madeSocketPair();
  UniqueFd file{static_cast<int>(syscall(SYS_memfd_create, "ostrel-test", MFD_CLOEXEC))};
  UniqueFd null{open("/dev/null", O_RDWR | O_CLOEXEC)};
  UniqueFd outputAgain{fcntl(output.read.get(), F_DUPFD_CLOEXEC, 0)};
};

// Anything but the write end of one pipe and the read ends of two others ends the
// conversation: a descriptor that poll calls readable and that then blocks in read would
// otherwise hold the exchange for ever. What is taken is made non-blocking.
TEST(HostKit, StartReplyTakesOnlyPipeEndsOfTheirDirection) {
  Ends e;
  const int in = e.input.write.get(), out = e.output.read.get(), err = e.error.read.get();
  const struct {
    const char* name;
    std::vector<int> passed;
  } cases[] = {
      {"the write end of one pipe, the read ends of two others", {in, out, err}},
      {"output and error one descriptor", {in, out, out}},
      {"output and error one pipe through two descriptors", {in, out, e.outputAgain.get()}},
      {"input and output one pipe", {e.output.write.get(), out, err}},
      {"a socket for the error", {in, out, e.socket.first.get()}},
      {"a regular file for the output", {in, e.file.get(), err}},
      {"/dev/null for the input", {e.null.get(), out, err}},
      {"a write end where the output's read end belongs", {in, e.output.write.get(), err}},
      {"a read end where the input's write end belongs", {e.input.read.get(), out, err}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool fit = &c == &cases[0];
    const std::vector<int> before = openDescriptors(getpid());
    {
      StandIn standIn;
      ASSERT_TRUE(standIn.sent("S", c.passed));
      const host::StartReply reply = host::startReply(standIn.host, host::deadlineIn(1000));
      EXPECT_EQ(reply.started, fit);
      EXPECT_EQ(reply.failure, fit ? OSTREL_OK : OSTREL_BAD_DESCRIPTOR)
          << ostrel_reason_text(reply.failure);
      if (reply.started) {
        for (const int fd : {reply.input.get(), reply.output.get(), reply.error.get()}) {
          EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << fd;
          EXPECT_EQ(fcntl(fd, F_GETFD), FD_CLOEXEC) << fd;
        }
      }
    }
    EXPECT_EQ(openDescriptors(getpid()), before);
  }
}

// Output and error on one pipe that holds a byte: both poll readable, and the second read
// would wait for a writer that never writes.
TEST(HostKit, ExchangeEndsAtOnceOnOnePipeForTwoOutputs) {
  Ends e;
  ASSERT_EQ(write(e.output.write.get(), "x", 1), 1);
  StandIn standIn;
  ASSERT_TRUE(standIn.sent("S", {e.input.write.get(), e.output.read.get(), e.output.read.get()}));
  const std::string request = "exit 0\n";
  const host::Exchange exchange = host::exchanged(
      standIn.host, {reinterpret_cast<const unsigned char*>(request.data()), request.size()},
      60000);
  EXPECT_EQ(exchange.failure, OSTREL_BAD_DESCRIPTOR) << ostrel_reason_text(exchange.failure);
}

// A broker that falls silent at each point of an exchange: the call still returns within
// its timeout and one second more (checked with room to spare: this is liveness, not speed).
TEST(HostKit, ExchangeEndsWithinItsTimeoutWhateverTheBrokerDoes) {
  enum class Script { kNoStartReply, kNoExitStatus, kNoKillReply, kKillReply };
  const struct {
    const char* name;
    Script script;
    int timeoutMs;
    ostrel_reason reason;
  } cases[] = {
      {"no reply to s", Script::kNoStartReply, 1000, OSTREL_NO_REPLY},
      {"no reply to e after the relay closed its outputs", Script::kNoExitStatus, 1000,
       OSTREL_NO_REPLY},
      {"no reply to the k that ends a late relay", Script::kNoKillReply, 500, OSTREL_NO_REPLY},
      {"a late relay killed", Script::kKillReply, 500, OSTREL_TIMED_OUT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ends e;
    StandIn standIn;
    // Replies are queued before the kit asks: it reads each only after its command.
    if (c.script != Script::kNoStartReply) {
      ASSERT_TRUE(
          standIn.sent("S", {e.input.write.get(), e.output.read.get(), e.error.read.get()}));
    }
    if (c.script == Script::kNoExitStatus) {
      e.output.write.reset();
      e.error.write.reset();
    }
    if (c.script == Script::kKillReply) {
      ASSERT_TRUE(standIn.sent(std::string("Z\0", 2), 0));
    }
    const long long began = monotonicMs();
    const host::Exchange exchange = host::exchanged(standIn.host, {}, c.timeoutMs);
    const long long took = monotonicMs() - began;
    EXPECT_EQ(exchange.failure, c.reason) << ostrel_reason_text(exchange.failure);
    EXPECT_LT(took, c.timeoutMs + 1000 + 1500);
  }
}

// A host whose other thread forks children that do not exec (a fork server, a pre-fork
// worker): each child holds whatever the host had open at that moment, and starting a
// broker must not wait for any of them to end.
TEST(HostKit, BrokerStartDoesNotWaitForChildrenOfAnotherThread) {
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
        ostrel_exchange(broker, "exit 3\n", 7, 10000, &answer, nullptr, &status);
    const ostrel_reason expected = c.reason == OSTREL_BROKER_GONE ? OSTREL_OUT_OF_STEP
                                   : c.reason == OSTREL_REFUSED   ? OSTREL_REFUSED
                                                                  : OSTREL_OK;
    EXPECT_EQ(next, expected) << ostrel_reason_text(next);
    ostrel_end(broker);
    EXPECT_EQ(openDescriptors(getpid()), before);
  }
}

// Each refusal sets the exit status and says nothing to the broker. A null answer buffer
// would throw the answer away; a timeout of 0 reads as "no limit" to some, and no wait of
// the kit is without one.
TEST(HostKit, CInterfaceRefusesWhatItCannotUse) {
  int status = 42;
  EXPECT_EQ(ostrel_exchange(nullptr, "", 0, 1000, nullptr, nullptr, &status), OSTREL_BAD_ARGUMENT);
  EXPECT_EQ(status, -1);
  EXPECT_EQ(ostrel_kill(nullptr), OSTREL_BAD_ARGUMENT);
  EXPECT_EQ(ostrel_cancel(nullptr), OSTREL_BAD_ARGUMENT);
  EXPECT_EQ(ostrel_end(nullptr), -1);
  Deployment signedRelay(OSTREL_SIGNED_PROBE);
  ostrel_broker* broker = ostrel_start(signedRelay.broker.c_str(), nullptr);
  ASSERT_NE(broker, nullptr);
  unsigned char room[16];
  ostrel_buffer answer{room, sizeof room, 0};
  ostrel_buffer nowhere{nullptr, 16, 0};
  const struct {
    const char* name;
    const char* request;
    std::size_t length;
    int timeoutMs;
    ostrel_buffer* answer;
    ostrel_buffer* statusLine;
  } cases[] = {
      {"no request bytes but a length", nullptr, 4, 1000, &answer, nullptr},
      {"a negative timeout", "exit 0\n", 7, -1, &answer, nullptr},
      {"a timeout of 0", "exit 0\n", 7, 0, &answer, nullptr},
      {"no answer buffer", "exit 0\n", 7, 1000, nullptr, nullptr},
      {"an answer buffer without bytes", "exit 0\n", 7, 1000, &nowhere, nullptr},
      {"a status line buffer without bytes", "exit 0\n", 7, 1000, &answer, &nowhere},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    status = 42;
    EXPECT_EQ(
        ostrel_exchange(broker, c.request, c.length, c.timeoutMs, c.answer, c.statusLine, &status),
        OSTREL_BAD_ARGUMENT);
    EXPECT_EQ(status, -1);
  }
  EXPECT_EQ(ostrel_kill(broker), OSTREL_OK);  // none of the above said anything to the broker
  const int ended = ostrel_end(broker);
  EXPECT_TRUE(WIFEXITED(ended) && WEXITSTATUS(ended) == 0) << ended;
}

// The status line is for people: one that does not fit is cut short, and the exchange's
// result stands. An answer that does not fit is a failure, with the exit status still told.
TEST(HostKit, OnlyTheAnswerMustFitItsBuffer) {
  Deployment signedRelay(OSTREL_SIGNED_PROBE);
  ostrel_broker* broker = ostrel_start(signedRelay.broker.c_str(), nullptr);
  ASSERT_NE(broker, nullptr);
  const std::string report = "report\n";
  std::vector<unsigned char> answerBytes(4096), lineBytes(2);
  ostrel_buffer answer{answerBytes.data(), answerBytes.size(), 0};
  ostrel_buffer line{lineBytes.data(), lineBytes.size(), 0};
  int status = 42;
  EXPECT_EQ(ostrel_exchange(broker, report.data(), report.size(), 10000, &answer, &line, &status),
            OSTREL_OK);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(std::string(lineBytes.begin(), lineBytes.end()), "eo");  // of "eof\n"
  EXPECT_GT(answer.length, 0u);

  ostrel_buffer small{answerBytes.data(), 8, 0};
  status = 42;
  EXPECT_EQ(ostrel_exchange(broker, report.data(), report.size(), 10000, &small, &line, &status),
            OSTREL_TOO_MUCH_OUTPUT);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(small.length, 8u);
  ostrel_end(broker);
}

// "Cancel" from another thread, while the relay holds, ends the exchange within the second
// its kill may take (checked with room to spare), and leaves the handle ready. A cancel that
// comes between exchanges reaches none.
TEST(HostKit, CancelFromAnotherThreadEndsTheExchange) {
  Deployment signedRelay(OSTREL_SIGNED_PROBE);
  const std::vector<int> before = openDescriptors(getpid());
  ostrel_broker* broker = ostrel_start(signedRelay.broker.c_str(), nullptr);
  ASSERT_NE(broker, nullptr);
  unsigned char room[64];
  ostrel_buffer answer{room, sizeof room, 0};
  int status = 42;

  std::thread canceller([broker] {
    poll(nullptr, 0, 300);
    ostrel_cancel(broker);
  });
  const long long began = monotonicMs();
  EXPECT_EQ(ostrel_exchange(broker, "hold\n", 5, 60000, &answer, nullptr, &status),
            OSTREL_CANCELLED);
  const long long took = monotonicMs() - began;
  canceller.join();
  EXPECT_EQ(status, -1);
  EXPECT_LT(took, 300 + 1000 + 2500);
  EXPECT_EQ(ostrel_exchange(broker, "exit 3\n", 7, 10000, &answer, nullptr, &status), OSTREL_OK);
  EXPECT_EQ(status, 3);

  // A UI's cancel pressed just after the exchange returned: nothing runs, nothing is spent.
  EXPECT_EQ(ostrel_cancel(broker), OSTREL_OK);
  EXPECT_EQ(ostrel_exchange(broker, "exit 4\n", 7, 10000, &answer, nullptr, &status), OSTREL_OK);
  EXPECT_EQ(status, 4);
  ostrel_end(broker);
  EXPECT_EQ(openDescriptors(getpid()), before);
}

// A cancel at each point where the kit waits for the broker, played by the test: the
// relay is killed and the exchange ends as cancelled, the conversation still in step.
TEST(HostKit, CancelEndsEachWaitForTheBroker) {
  enum class Script { kStartReplyLate, kRelayRunning, kExitStatusLate };
  const struct {
    const char* name;
    Script script;
  } cases[] = {
      {"waiting for the reply to s", Script::kStartReplyLate},
      {"while the relay runs", Script::kRelayRunning},
      {"waiting for the reply to e", Script::kExitStatusLate},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ends e;
    StandIn standIn;
    UniqueFd cancel(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (c.script != Script::kStartReplyLate) {
      ASSERT_TRUE(
          standIn.sent("S", {e.input.write.get(), e.output.read.get(), e.error.read.get()}));
    }
    if (c.script == Script::kExitStatusLate) {
      e.output.write.reset();
      e.error.write.reset();
    }
    std::thread broker([&] {
      char command = 0;
      // Commands as they come; the cancel once the kit waits; each reply then, late.
      ASSERT_EQ(recv(standIn.broker.get(), &command, 1, 0), 1);
      EXPECT_EQ(command, 's');
      if (c.script == Script::kExitStatusLate) {
        ASSERT_EQ(recv(standIn.broker.get(), &command, 1, 0), 1);
        EXPECT_EQ(command, 'e');
      }
      poll(nullptr, 0, 100);
      const std::uint64_t one = 1;
      ASSERT_EQ(write(cancel.get(), &one, sizeof one), 8);
      if (c.script == Script::kStartReplyLate) {
        ASSERT_TRUE(
            standIn.sent("S", {e.input.write.get(), e.output.read.get(), e.error.read.get()}));
      }
      ASSERT_EQ(recv(standIn.broker.get(), &command, 1, 0), 1);
      EXPECT_EQ(command, 'k');
      ASSERT_TRUE(standIn.sent(std::string("Z\0", 2), 0));
    });
    const host::Exchange exchange = host::exchanged(standIn.host, {}, 60000, cancel.get());
    broker.join();
    EXPECT_EQ(exchange.failure, OSTREL_CANCELLED) << ostrel_reason_text(exchange.failure);
    EXPECT_TRUE(exchange.end.answered);
  }
}

// A broker that kept the write end it passed clears O_NONBLOCK on it again and again: the
// flag belongs to the open file description both share. Its relay reads a little now and
// then, so the pipe turns writable, and a request far larger than the pipe holds must still
// end at the deadline: the host writes through a description of its own, which stays
// non-blocking. (Through the shared one, the write blocks until the relay's reading end
// goes away, 8 seconds in: far past the bound, whatever the machine's load.)
TEST(HostKit, ExchangeNeverBlocksOnEndsTheBrokerKept) {
  Ends e;
  StandIn standIn;
  std::atomic<bool> over{false};
  fcntl(e.input.read.get(), F_SETFL, O_NONBLOCK);
  std::thread relay([&] {
    const long long release = monotonicMs() + 8000;
    char sink[4096];
    while (!over && monotonicMs() < release) {
      for (const int fd : {e.input.write.get(), e.output.read.get(), e.error.read.get()})
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      [[maybe_unused]] const ssize_t got = read(e.input.read.get(), sink, sizeof sink);
      usleep(2000);
    }
    e.input.read.reset();  // lets go of a host blocked in write
  });
  std::thread broker([&] {
    char command = 0;
    ASSERT_EQ(recv(standIn.broker.get(), &command, 1, 0), 1);
    ASSERT_TRUE(standIn.sent("S", {e.input.write.get(), e.output.read.get(), e.error.read.get()}));
    pollfd ready{standIn.broker.get(), POLLIN, 0};
    if (poll(&ready, 1, 12000) == 1 && recv(standIn.broker.get(), &command, 1, 0) == 1) {
      EXPECT_EQ(command, 'k');
      standIn.sent(std::string("Z\0", 2), 0);
    }
  });
  const std::vector<unsigned char> request(16 << 20, 'r');
  const long long began = monotonicMs();
  const host::Exchange exchange = host::exchanged(standIn.host, request, 300);
  const long long took = monotonicMs() - began;
  over = true;
  relay.join();
  broker.join();
  EXPECT_EQ(exchange.failure, OSTREL_TIMED_OUT) << ostrel_reason_text(exchange.failure);
  EXPECT_LT(took, 300 + 1000 + 3000);
}

// The stand-in broker, with the delay before each reply to "s".
struct ScriptedBroker {
  explicit ScriptedBroker(const std::string& delays) {
    path = dir.path + "/broker";
    EXPECT_TRUE(copied(OSTREL_STAND_IN_BROKER, path));
    EXPECT_TRUE(written(path + ".script", delays));
  }
  ScratchDir dir;
  std::string path;
};

// A cancel while the broker still checks the relay before its "S" (5 s): the call returns
// OSTREL_CANCELLED a grace second after the cancel, far before the "S" that a call waiting
// for it would return after, and the handle stays in step. The next
// exchange takes the "S" still owed, kills that relay, and then has one of its own (the
// stand-in's second start, which answers "answer2").
TEST(HostKit, CancelWhileStartIsUnansweredKeepsTheHandle) {
  ScriptedBroker scripted("5000\n0\n");
  const std::vector<int> before = openDescriptors(getpid());
  ostrel_broker* broker = ostrel_start(scripted.path.c_str(), nullptr);
  ASSERT_NE(broker, nullptr);
  unsigned char room[64];
  ostrel_buffer answer{room, sizeof room, 0};
  int status = 42;
  std::thread canceller([broker] {
    poll(nullptr, 0, 100);
    ostrel_cancel(broker);
  });
  const long long began = monotonicMs();
  EXPECT_EQ(ostrel_exchange(broker, "x", 1, 60000, &answer, nullptr, &status), OSTREL_CANCELLED);
  const long long took = monotonicMs() - began;
  canceller.join();
  EXPECT_EQ(status, -1);
  EXPECT_LT(took, 100 + 1000 + 2500);
  EXPECT_EQ(ostrel_exchange(broker, "x", 1, 10000, &answer, nullptr, &status), OSTREL_OK);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(std::string(room, room + answer.length), "answer2");
  EXPECT_EQ(ostrel_kill(broker), OSTREL_OK);
  ostrel_end(broker);
  EXPECT_EQ(openDescriptors(getpid()), before);
}

// ostrel_kill after such a cancel takes the owed "S" first, kills that relay, and then
// sends its own "k": the handle stays in step for the next exchange.
TEST(HostKit, KillAfterACancelTakesTheOwedReplyFirst) {
  ScriptedBroker scripted("1500\n0\n");
  ostrel_broker* broker = ostrel_start(scripted.path.c_str(), nullptr);
  ASSERT_NE(broker, nullptr);
  unsigned char room[64];
  ostrel_buffer answer{room, sizeof room, 0};
  int status = 42;
  std::thread canceller([broker] {
    poll(nullptr, 0, 100);
    ostrel_cancel(broker);
  });
  EXPECT_EQ(ostrel_exchange(broker, "x", 1, 60000, &answer, nullptr, &status), OSTREL_CANCELLED);
  canceller.join();
  EXPECT_EQ(ostrel_kill(broker), OSTREL_OK);
  EXPECT_EQ(ostrel_exchange(broker, "x", 1, 10000, &answer, nullptr, &status), OSTREL_OK);
  EXPECT_EQ(std::string(room, room + answer.length), "answer2");
  ostrel_end(broker);
}

// The relay ends by a signal just as the kit, past its deadline, kills it: the broker
// answers the "e" with "Z" 0x00 and the "k" with another, where a kill that came first would
// have one "Z" 0x00 for both. The second is taken before the next exchange's "S", which stays
// in step.
TEST(HostKit, KillReplyAfterAnUnansweredExitStaysInStep) {
  ScriptedBroker scripted("0 signal\n0\n");
  ostrel_broker* broker = ostrel_start(scripted.path.c_str(), nullptr);
  ASSERT_NE(broker, nullptr);
  unsigned char room[64];
  ostrel_buffer answer{room, sizeof room, 0};
  int status = 42;
  EXPECT_EQ(ostrel_exchange(broker, "x", 1, 300, &answer, nullptr, &status), OSTREL_TIMED_OUT);
  EXPECT_EQ(status, -1);
  EXPECT_EQ(ostrel_exchange(broker, "x", 1, 10000, &answer, nullptr, &status), OSTREL_OK);
  EXPECT_EQ(std::string(room, room + answer.length), "answer2");
  ostrel_end(broker);
}

// The event-loop form with the real broker: one descriptor for the handle's life, the time
// left for the loop's timer, and a proceed that never blocks whatever the relay does; a
// cancel turns the descriptor readable. The relay holds for seconds before the deadline or
// the cancel: a proceed that waited for it would take that long, where the bound on each
// call (1.5 s) is far above what a loaded machine adds.
TEST(HostKit, EventLoopFormRunsEachCaseWithoutBlocking) {
  Deployment signedRelay(OSTREL_SIGNED_PROBE);
  const std::vector<int> before = openDescriptors(getpid());
  ostrel_broker* broker = ostrel_start(signedRelay.broker.c_str(), nullptr);
  ASSERT_NE(broker, nullptr);
  const int loop = ostrel_descriptor(broker);
  EXPECT_GE(loop, 0);
  EXPECT_EQ(ostrel_descriptor(nullptr), -1);
  EXPECT_EQ(ostrel_time_left(broker), -1);
  int status = 42;
  EXPECT_EQ(ostrel_proceed(broker, &status), OSTREL_BAD_ARGUMENT);
  const struct {
    const char* name;
    std::string request;
    int timeoutMs;
    int cancelAtMs;  // -1: never
    ostrel_reason reason;
    int exitStatus;
  } cases[] = {
      {"exited", "exit 3\n", 10000, -1, OSTREL_OK, 3},
      {"timed out", "hold\n", 3000, -1, OSTREL_TIMED_OUT, -1},
      {"cancelled", "hold\n", 60000, 2500, OSTREL_CANCELLED, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    unsigned char room[64];
    ostrel_buffer answer{room, sizeof room, 0};
    const long long began = monotonicMs();
    ASSERT_EQ(
        ostrel_begin(broker, c.request.data(), c.request.size(), c.timeoutMs, &answer, nullptr),
        OSTREL_OK);
    EXPECT_EQ(ostrel_begin(broker, "exit 0\n", 7, 1000, &answer, nullptr), OSTREL_BAD_ARGUMENT);
    EXPECT_EQ(ostrel_kill(broker), OSTREL_BAD_ARGUMENT);
    ostrel_reason reason = OSTREL_IN_PROGRESS;
    long long longestProceed = 0;
    bool cancelled = false;
    while (reason == OSTREL_IN_PROGRESS) {
      const int left = ostrel_time_left(broker);
      ASSERT_GE(left, 0);
      ASSERT_LE(monotonicMs() + left, began + c.timeoutMs + 1000 + 1);  // whole ms
      int wait = left;
      if (c.cancelAtMs >= 0 && !cancelled) {
        const long long untilCancel = began + c.cancelAtMs - monotonicMs();
        wait = untilCancel < wait ? static_cast<int>(untilCancel < 0 ? 0 : untilCancel) : wait;
      }
      pollfd ready{loop, POLLIN, 0};
      poll(&ready, 1, wait);
      if (c.cancelAtMs >= 0 && !cancelled && monotonicMs() >= began + c.cancelAtMs) {
        EXPECT_EQ(ostrel_cancel(broker), OSTREL_OK);
        cancelled = true;
        pollfd woken{loop, POLLIN, 0};
        EXPECT_EQ(poll(&woken, 1, 0), 1);
      }
      const long long called = monotonicMs();
      reason = ostrel_proceed(broker, &status);
      longestProceed = std::max(longestProceed, monotonicMs() - called);
    }
    EXPECT_EQ(reason, c.reason) << ostrel_reason_text(reason);
    EXPECT_EQ(status, c.exitStatus);
    EXPECT_LT(longestProceed, 1500);
    EXPECT_EQ(ostrel_time_left(broker), -1);
    EXPECT_EQ(ostrel_descriptor(broker), loop);
  }
  ostrel_end(broker);
  EXPECT_EQ(openDescriptors(getpid()), before);
}

// Runs of white space as one space, so that a sentence wrapped in a comment reads as one.
std::string oneLine(const std::string& text) {
  std::string line;
  for (const char c : text) {
    const bool space = c == ' ' || c == '\n' || c == '\t' || c == '*';
    if (!space) {
      line.push_back(c);
    } else if (!line.empty() && line.back() != ' ') {
      line.push_back(' ');
    }
  }
  return line;
}

// One wording for each reason: the header's comment, ostrel_reason_text and the host
// developer's reference say the same sentence.
TEST(HostKit, EachReasonHasOneWording) {
  const std::string header = oneLine(contents(OSTREL_SOURCE_DIR "/host/include/ostrel/host.h"));
  const std::string reference = contents(OSTREL_SOURCE_DIR "/docs/hosts.md");
  const struct {
    ostrel_reason reason;
    const char* name;
  } reasons[] = {
      {OSTREL_OK, "OSTREL_OK"},
      {OSTREL_OUT_OF_MEMORY, "OSTREL_OUT_OF_MEMORY"},
      {OSTREL_BAD_ARGUMENT, "OSTREL_BAD_ARGUMENT"},
      {OSTREL_NO_BROKER, "OSTREL_NO_BROKER"},
      {OSTREL_BROKER_GONE, "OSTREL_BROKER_GONE"},
      {OSTREL_NO_REPLY, "OSTREL_NO_REPLY"},
      {OSTREL_RECEIVE_FAILED, "OSTREL_RECEIVE_FAILED"},
      {OSTREL_TRUNCATED_CONTROL, "OSTREL_TRUNCATED_CONTROL"},
      {OSTREL_MALFORMED_REPLY, "OSTREL_MALFORMED_REPLY"},
      {OSTREL_REFUSED, "OSTREL_REFUSED"},
      {OSTREL_TIMED_OUT, "OSTREL_TIMED_OUT"},
      {OSTREL_TOO_MUCH_OUTPUT, "OSTREL_TOO_MUCH_OUTPUT"},
      {OSTREL_WAIT_FAILED, "OSTREL_WAIT_FAILED"},
      {OSTREL_NO_EXIT_STATUS, "OSTREL_NO_EXIT_STATUS"},
      {OSTREL_OUT_OF_STEP, "OSTREL_OUT_OF_STEP"},
      {OSTREL_BAD_DESCRIPTOR, "OSTREL_BAD_DESCRIPTOR"},
      {OSTREL_CANCELLED, "OSTREL_CANCELLED"},
      {OSTREL_IN_PROGRESS, "OSTREL_IN_PROGRESS"},
  };
  for (const auto& r : reasons) {
    SCOPED_TRACE(r.name);
    const std::string text = ostrel_reason_text(r.reason);
    const std::string value = std::string(r.name) + " = " + std::to_string(r.reason);
    const bool said = header.find(value + ", / " + text + " /") != std::string::npos ||
                      header.find(value + " / " + text + " /") != std::string::npos;
    EXPECT_TRUE(said) << "host.h does not say: " << text;
    EXPECT_NE(reference.find("| `" + std::string(r.name) + "` | " + text + " |"), std::string::npos)
        << "docs/hosts.md does not say: " << text;
  }
}

}  // namespace
}  // namespace ostrel::test

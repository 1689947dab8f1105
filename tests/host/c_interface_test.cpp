// The C interface against the real broker and the stand-in one: each failure with its
// reason, arguments it refuses, cancels from other threads and between exchanges, replies
// a cancel left owed, the event-loop form, and one wording for each reason.
#include <algorithm>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/clock.h"
#include "ostrel/host.h"
#include "tests/broker/helpers.h"
#include "tests/support/process.h"

namespace ostrel::test {
namespace {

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

TEST(KitCInterface, ExchangeNamesWhyItFailed) {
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
TEST(KitCInterface, CInterfaceRefusesWhatItCannotUse) {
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
TEST(KitCInterface, OnlyTheAnswerMustFitItsBuffer) {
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
TEST(KitCInterface, CancelFromAnotherThreadEndsTheExchange) {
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
TEST(KitCInterface, CancelWhileStartIsUnansweredKeepsTheHandle) {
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
TEST(KitCInterface, KillAfterACancelTakesTheOwedReplyFirst) {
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

// A loop that lets its exchange go at once, after a cancel or without one (libuv's uv_close,
// Twisted's Deferred.cancel), ends it with ostrel_kill and never proceeds: the relay is gone
// when the call returns, the exchange's buffers are left alone, and the handle takes the
// next exchange.
TEST(KitCInterface, KillEndsAnExchangeNothingDrives) {
  Deployment signedRelay(OSTREL_SIGNED_PROBE);
  for (const bool cancelledFirst : {true, false}) {
    SCOPED_TRACE(cancelledFirst ? "cancelled first" : "killed alone");
    ostrel_broker* broker = ostrel_start(signedRelay.broker.c_str(), nullptr);
    ASSERT_NE(broker, nullptr);
    const pid_t brokerPid = brokerOfThisTest();
    unsigned char room[64];
    std::memset(room, '-', sizeof room);
    ostrel_buffer answer{room, sizeof room, 0};
    ASSERT_EQ(ostrel_begin(broker, "hold\n", 5, 60000, &answer, nullptr), OSTREL_OK);
    // The relay started: the broker's one child, waiting for a request nobody writes.
    pid_t relay = -1;
    for (int tries = 0; tries < 1000 && relay < 0; ++tries) {
      const std::vector<pid_t> children = childrenOf(brokerPid);
      if (children.size() == 1) relay = children[0];
      if (relay < 0) usleep(10000);
    }
    ASSERT_GT(relay, 0);
    if (cancelledFirst) {
      EXPECT_EQ(ostrel_cancel(broker), OSTREL_OK);
    }
    const long long called = monotonicMs();
    EXPECT_EQ(ostrel_kill(broker), OSTREL_OK);
    EXPECT_LT(monotonicMs() - called, 5000 + 1000);
    const std::string state = statusField(relay, "State");
    EXPECT_TRUE(state.empty() || state.starts_with("Z")) << state;
    EXPECT_EQ(ostrel_time_left(broker), -1);
    EXPECT_EQ(answer.length, 0u);
    EXPECT_EQ(room[0], '-');
    int status = 42;
    EXPECT_EQ(ostrel_exchange(broker, "exit 3\n", 7, 10000, &answer, nullptr, &status), OSTREL_OK);
    EXPECT_EQ(status, 3);
    ostrel_end(broker);
  }
}

// The relay ends by a signal just as the kit, past its deadline, kills it: the broker
// answers the "e" with "Z" 0x00 and the "k" with another, where a kill that came first would
// have one "Z" 0x00 for both. The second is taken before the next exchange's "S", which stays
// in step.
TEST(KitCInterface, KillReplyAfterAnUnansweredExitStaysInStep) {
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
TEST(KitCInterface, EventLoopFormRunsEachCaseWithoutBlocking) {
  Deployment signedRelay(OSTREL_SIGNED_PROBE);
  const std::vector<int> before = openDescriptors(getpid());
  ostrel_broker* broker = ostrel_start(signedRelay.broker.c_str(), nullptr);
  ASSERT_NE(broker, nullptr);
  const int loop = ostrel_descriptor(broker);
  EXPECT_GE(loop, 0);
  EXPECT_EQ(ostrel_descriptor(nullptr), -1);
  EXPECT_EQ(ostrel_time_left(broker), -1);
  EXPECT_EQ(ostrel_deadline_ms(broker), -1);
  EXPECT_EQ(ostrel_deadline_ms(nullptr), -1);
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
    EXPECT_EQ(ostrel_begin(broker, "exit 0\n", 7, 1000, &answer, nullptr), OSTREL_BUSY);
    EXPECT_EQ(ostrel_exchange(broker, "exit 0\n", 7, 1000, &answer, nullptr, &status),
              OSTREL_BUSY);
    ostrel_reason reason = OSTREL_IN_PROGRESS;
    long long longestProceed = 0;
    bool cancelled = false;
    while (reason == OSTREL_IN_PROGRESS) {
      const long long before = monotonicMs();
      const int left = ostrel_time_left(broker);
      const long long deadline = ostrel_deadline_ms(broker);
      ASSERT_GE(left, 0);
      // The same deadline on the same clock: the time left read between the two readings.
      if (left > 0) {
        EXPECT_LE(deadline - monotonicMs(), left);
        EXPECT_GE(deadline - before, left);
      } else {
        EXPECT_LE(deadline, monotonicMs());
      }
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
    EXPECT_EQ(ostrel_deadline_ms(broker), -1);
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
TEST(KitCInterface, EachReasonHasOneWording) {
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
      {OSTREL_NO_SERVICE, "OSTREL_NO_SERVICE"},
      {OSTREL_SERVICE_REFUSED, "OSTREL_SERVICE_REFUSED"},
      {OSTREL_SERVICE_DENIED, "OSTREL_SERVICE_DENIED"},
      {OSTREL_NO_DESCRIPTORS, "OSTREL_NO_DESCRIPTORS"},
      {OSTREL_BUSY, "OSTREL_BUSY"},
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

// Whole exchanges through the kit's machine against a broker played by the test: each
// ends in time and with its reason whatever the broker does, cancels reach every wait, and
// no write blocks on ends the broker kept.
#include <atomic>
#include <cstdint>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/clock.h"
#include "common/unique_fd.h"
#include "host/commands.h"
#include "host/exchange.h"
#include "ostrel/host.h"
#include "tests/host/played_broker.h"
#include "tests/support/blocking_kit.h"

namespace ostrel::test {
namespace {

// Output and error on one pipe that holds a byte: both poll readable, and the second read
// would wait for a writer that never writes.
TEST(KitExchange, ExchangeEndsAtOnceOnOnePipeForTwoOutputs) {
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
TEST(KitExchange, ExchangeEndsWithinItsTimeoutWhateverTheBrokerDoes) {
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

// A cancel at each point where the kit waits for the broker, played by the test: the
// relay is killed and the exchange ends as cancelled, the conversation still in step.
TEST(KitExchange, CancelEndsEachWaitForTheBroker) {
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
TEST(KitExchange, ExchangeNeverBlocksOnEndsTheBrokerKept) {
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

}  // namespace
}  // namespace ostrel::test

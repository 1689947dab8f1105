// The kit's reading of the broker's replies, against a broker played by the test: what it
// accepts, what it refuses and why, and that no descriptor that arrives is ever left open.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "host/commands.h"
#include "ostrel/host.h"
#include "tests/host/played_broker.h"
#include "tests/support/blocking_kit.h"
#include "tests/support/process.h"

namespace ostrel::test {
namespace {

// A reply either starts, is refused, or fails, so `started` and `refused` are false together in
// the rows that name a failure. The first row has the right byte and the right count, yet fails
// because /dev/null is no pipe.
TEST(KitReplies, StartReplyIsTakenOnlyInItsOneForm) {
  const struct {
    const char* name;
    std::string data;
    int descriptors;
    bool started, refused;
    // Being refused is a proper answer: "N" alone sets `refused` and leaves this at OSTREL_OK.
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
    // Counted before the socket pair exists. The inner block must end before the second count, so
    // that the pair and whatever the reply still owns are closed by then and only a leak can
    // differ.
    const std::vector<int> before = openDescriptors(getpid());
    {
      StandIn standIn;
      // The message waits in the socket before anything reads it. With 60 descriptors the send
      // still succeeds; it is the reader's control buffer that overflows, and those that did fit
      // are already open in this process and have to be closed.
      ASSERT_TRUE(standIn.sent(c.data, c.descriptors));
      const host::StartReply reply = host::startReply(standIn.host, host::deadlineIn(1000));
      EXPECT_EQ(reply.started, c.started);
      EXPECT_EQ(reply.refused, c.refused);
      EXPECT_EQ(reply.failure, c.failure) << ostrel_reason_text(reply.failure);
    }
    EXPECT_TRUE(ownDescriptorsBecome(before));
  }
}

// Silence and departure both deliver no byte, but are told apart: an open, idle end runs into the
// deadline, a closed one is noticed as end of stream.
TEST(KitReplies, StartReplyFailsOnSilenceAndOnDeparture) {
  StandIn silent;
  EXPECT_EQ(host::startReply(silent.host, host::deadlineIn(50)).failure, OSTREL_NO_REPLY);
  StandIn gone;
  gone.broker.reset();
  EXPECT_EQ(host::startReply(gone.host, host::deadlineIn(1000)).failure, OSTREL_BROKER_GONE);
  StandIn quiet;
  EXPECT_EQ(host::endReply(quiet.host, host::deadlineIn(50)).failure, OSTREL_NO_REPLY);
}

TEST(KitReplies, TwoByteRepliesAreReadWholeAndStrictly) {
  const struct {
    const char* name;
    // A reply containing a zero byte needs std::string with an explicit length, since a plain
    // literal would be cut at the zero and sent as one byte.
    std::vector<std::string> pieces;  // sent one by one
    // These differ for "Z" 0x00, which is a complete answer that carries no exit status.
    bool answered, exited;
    // The second byte taken as unsigned: 0xff is 255 and "A" is 65.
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
    // Bytes sent before the close can still be read, so whole replies are unaffected, while a lone
    // "X" ends as OSTREL_BROKER_GONE without waiting out the second.
    standIn.broker.reset();  // whatever was not sent will not come
    const host::EndReply reply = host::endReply(standIn.host, host::deadlineIn(1000));
    EXPECT_EQ(reply.answered, c.answered);
    EXPECT_EQ(reply.exited, c.exited);
    // The -1 in the other rows is not compared.
    if (c.exited) {
      EXPECT_EQ(reply.status, c.status);
    }
    EXPECT_EQ(reply.failure, c.failure) << ostrel_reason_text(reply.failure);
  }
}

// Anything but the write end of one pipe and the read ends of two others ends the
// conversation: a descriptor that poll calls readable and that then blocks in read would
// otherwise hold the exchange for ever. What is taken is made non-blocking.
TEST(KitReplies, StartReplyTakesOnlyPipeEndsOfTheirDirection) {
  // Declared outside the loop, so these ends are part of each `before` count and stay open while
  // copies of them are passed.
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
    // Only the first row is acceptable, recognised by its address. The loop must therefore bind by
    // reference, and a new row must not be put ahead of it.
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
          // O_NONBLOCK belongs to the open pipe end and is shared with the copy in `e`;
          // close-on-exec belongs to the single descriptor, so the received one needs its own.
          EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << fd;
          EXPECT_EQ(fcntl(fd, F_GETFD), FD_CLOEXEC) << fd;
        }
      }
    }
    EXPECT_TRUE(ownDescriptorsBecome(before));
  }
}

}  // namespace
}  // namespace ostrel::test

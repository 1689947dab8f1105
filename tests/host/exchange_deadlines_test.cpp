// The exchange machine's deadlines, on a clock the test steps: the test plays the broker
// over a socket pair (played_broker.h) and the relay over three pipes, and gives every call its
// `now`. What the broker sends is there before the call that should see it, so nothing here sleeps
// and every bound is exact to the millisecond.
#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "common/pipes.h"
#include "common/unique_fd.h"
#include "host/exchange.h"
#include "tests/host/played_broker.h"

namespace ostrel::test {
namespace {

using host::Phase;

constexpr long long kBegun = 50000;  // any moment will do: the machine reads no clock
constexpr int kTimeoutMs = 1000;
constexpr long long kDeadline = kBegun + kTimeoutMs;

// What the broker (or the relay, or the host) does just before one call of the machine.
enum class Act {
  kNothing,
  kStarted,       // "S" with the relay's three pipe ends
  kRefused,       // "N"
  kExited,        // "X" 0x07
  kKilled,        // "Z" 0x00
  kOutputsEnded,  // the relay closes its output and error
  kCancelled,     // the host cancels (the cancel descriptor turns readable)
};

struct Step {
  long long at;          // the call's `now`
  Act act;               // done before the call
  Phase phase;           // the phase after it
  const char* commands;  // every command byte the broker has read by then
  int timeLeft;          // exchangeTimeLeft at `at` after the call
};

// The broker played over the socket and the relay's ends of the pipes, with the kit's run.
struct Played {
  StandIn standIn;
  Pipe input = madePipe(O_CLOEXEC | O_NONBLOCK);
  Pipe output = madePipe(O_CLOEXEC | O_NONBLOCK);
  Pipe error = madePipe(O_CLOEXEC | O_NONBLOCK);
  UniqueFd loop{epoll_create1(EPOLL_CLOEXEC)};
  UniqueFd cancel{eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  host::Conversation conversation;
  host::ExchangeRun run;
  std::string commands;

  void sent(const std::string& bytes) { ASSERT_TRUE(standIn.sent(bytes, 0)); }

  // "S" with the write end of the input and the read ends of the outputs.
  void started() {
    ASSERT_TRUE(standIn.sent("S", {input.write.get(), output.read.get(), error.read.get()}));
  }

  void act(Act what) {
    switch (what) {
      case Act::kNothing: break;
      case Act::kStarted: started(); break;
      case Act::kRefused: sent("N"); break;
      case Act::kExited: sent(std::string("X\x07", 2)); break;
      case Act::kKilled: sent(std::string("Z\0", 2)); break;
      case Act::kOutputsEnded:
        output.write.reset();
        error.write.reset();
        break;
      case Act::kCancelled: {
        const std::uint64_t one = 1;
        ASSERT_EQ(write(cancel.get(), &one, sizeof one), 8);
        break;
      }
    }
  }

  // The command bytes that have come since the last look.
  void commandsRead() {
    char bytes[16];
    for (ssize_t got; (got = recv(standIn.broker.get(), bytes, sizeof bytes, MSG_DONTWAIT)) > 0;)
      commands.append(bytes, static_cast<std::size_t>(got));
  }

  void begun(bool killOnly) {
    if (killOnly) {
      host::killBegun(run, standIn.host, conversation, kTimeoutMs, loop.get(), kBegun);
    } else {
      host::exchangeBegun(run, standIn.host, conversation, {}, kTimeoutMs, loop.get(), cancel.get(),
                          kBegun);
    }
  }

  void stepped(const Step& step) {
    act(step.act);
    std::uint64_t count = 0;
    const bool cancelled = read(cancel.get(), &count, sizeof count) == sizeof count;
    host::exchangeProceeded(run, cancelled, step.at);
    commandsRead();
  }
};

const char* name(Phase phase) {
  switch (phase) {
    case Phase::kCatchingUp: return "catching up";
    case Phase::kStarting: return "starting";
    case Phase::kRelaying: return "relaying";
    case Phase::kExiting: return "exiting";
    case Phase::kKilling: return "killing";
    case Phase::kEnding: return "ending";
    case Phase::kOver: return "over";
  }
  return "?";
}

struct Case {
  const char* name;
  bool killOnly;
  std::vector<Step> steps;
  ostrel_reason result;
  const char* owedAfter;  // the replies the conversation still owes at the end
};

// One grace second from the first of deadline and cancel, never a second one; a late "S" is
// killed at once; a kill alone has no grace; only a cancel keeps replies owed.
TEST(ExchangeDeadlines, EachRuleHoldsToTheMillisecond) {
  const long long d = kDeadline;
  const Case cases[] = {
      {"a silent broker: no reply a grace second after the deadline",
       false,
       {{d - 1, Act::kNothing, Phase::kStarting, "s", 1},
        {d, Act::kNothing, Phase::kEnding, "s", host::kGraceMs},
        {d + host::kGraceMs - 1, Act::kNothing, Phase::kEnding, "s", 1},
        {d + host::kGraceMs, Act::kNothing, Phase::kOver, "s", -1}},
       OSTREL_NO_REPLY,
       "s"},
      {"the deadline first seen late: the grace second still runs from the deadline",
       false,
       {{d + 600, Act::kNothing, Phase::kEnding, "s", host::kGraceMs - 600},
        {d + host::kGraceMs, Act::kNothing, Phase::kOver, "s", -1}},
       OSTREL_NO_REPLY,
       "s"},
      {"a relay still running at the deadline is killed",
       false,
       {{kBegun + 10, Act::kStarted, Phase::kRelaying, "s", kTimeoutMs - 10},
        {d, Act::kNothing, Phase::kEnding, "sk", host::kGraceMs},
        {d + 500, Act::kKilled, Phase::kOver, "sk", -1}},
       OSTREL_TIMED_OUT,
       ""},
      {"an \"S\" within the grace second is killed at once, and the kill's reply has only "
       "what is left of that second",
       false,
       {{d, Act::kNothing, Phase::kEnding, "s", host::kGraceMs},
        {d + 900, Act::kStarted, Phase::kEnding, "sk", host::kGraceMs - 900},
        {d + host::kGraceMs, Act::kNothing, Phase::kOver, "sk", -1}},
       OSTREL_NO_REPLY,
       "k"},
      {"a cancel: one grace second from the cancel, the late reply kept owed",
       false,
       {{kBegun + 200, Act::kCancelled, Phase::kEnding, "s", host::kGraceMs},
        {kBegun + 200 + host::kGraceMs - 1, Act::kNothing, Phase::kEnding, "s", 1},
        {kBegun + 200 + host::kGraceMs, Act::kNothing, Phase::kOver, "s", -1}},
       OSTREL_CANCELLED,
       "s"},
      {"a cancel while the relay runs: killed, and its reply ends the run at once",
       false,
       {{kBegun + 10, Act::kStarted, Phase::kRelaying, "s", kTimeoutMs - 10},
        {kBegun + 300, Act::kCancelled, Phase::kEnding, "sk", host::kGraceMs},
        {kBegun + 310, Act::kKilled, Phase::kOver, "sk", -1}},
       OSTREL_CANCELLED,
       ""},
      {"the exit status before the kill's reply: the relay exited, the run is whole",
       false,
       {{kBegun + 10, Act::kStarted, Phase::kRelaying, "s", kTimeoutMs - 10},
        {kBegun + 20, Act::kOutputsEnded, Phase::kExiting, "se", kTimeoutMs - 20},
        {d, Act::kNothing, Phase::kEnding, "sek", host::kGraceMs},
        {d + 10, Act::kExited, Phase::kEnding, "sek", host::kGraceMs - 10},
        {d + 20, Act::kKilled, Phase::kOver, "sek", -1}},
       OSTREL_OK,
       ""},
      {"an exit status within the timeout ends the run at once",
       false,
       {{kBegun + 10, Act::kStarted, Phase::kRelaying, "s", kTimeoutMs - 10},
        {kBegun + 20, Act::kOutputsEnded, Phase::kExiting, "se", kTimeoutMs - 20},
        {d - 1, Act::kExited, Phase::kOver, "se", -1}},
       OSTREL_OK,
       ""},
      {"a refusal just before the deadline is the run's",
       false,
       {{d - 1, Act::kRefused, Phase::kOver, "s", -1}},
       OSTREL_REFUSED,
       ""},
      {"a kill alone has no grace second",
       true,
       {{d - 1, Act::kNothing, Phase::kKilling, "k", 1}, {d, Act::kNothing, Phase::kOver, "k", -1}},
       OSTREL_NO_REPLY,
       "k"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Played played;
    played.begun(c.killOnly);
    played.commandsRead();
    EXPECT_EQ(host::exchangeTimeLeft(played.run, kBegun), kTimeoutMs);
    for (const Step& step : c.steps) {
      SCOPED_TRACE("at " + std::to_string(step.at - kBegun) + " ms");
      played.stepped(step);
      EXPECT_STREQ(name(played.run.phase), name(step.phase));
      EXPECT_EQ(played.commands, step.commands);
      EXPECT_EQ(host::exchangeTimeLeft(played.run, step.at), step.timeLeft);
      // The deadline as a moment is the one the time left counts down to.
      const long long deadline = host::exchangeDeadline(played.run);
      if (step.timeLeft == 0) {
        EXPECT_LE(deadline, step.at);
      } else {
        EXPECT_EQ(deadline, step.timeLeft < 0 ? -1 : step.at + step.timeLeft);
      }
    }
    EXPECT_EQ(played.run.result.failure, c.result) << ostrel_reason_text(played.run.result.failure);
    EXPECT_EQ(played.conversation.owed, c.owedAfter);
  }
}

}  // namespace
}  // namespace ostrel::test

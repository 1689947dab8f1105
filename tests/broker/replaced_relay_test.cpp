// The whole broker against a relay file replaced between its two checks. The test holds
// the broker's open of the relay file for the static check (a fanotify permission event),
// swaps another file in at the relay's path while the good one is being read, and lets
// the broker go on: the spawn then runs the replacement, which the dynamic check must
// refuse before it runs a single instruction.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/fanotify.h>
#include <unistd.h>

#include "common/unique_fd.h"
#include "host/broker_process.h"
#include "host/commands.h"
#include "tests/broker/helpers.h"
#include "tests/support/process.h"

namespace ostrel::test {
namespace {

struct Watch {
  bool staticOpenSeen = false;  // the broker opened the file at the relay's path
  bool execSeen = false;        // something was executed from the relay's path
};

void allowed(int group, const fanotify_event_metadata& event) {
  const fanotify_response response{event.fd, FAN_ALLOW};
  EXPECT_EQ(write(group, &response, sizeof response), static_cast<ssize_t>(sizeof response));
  close(event.fd);
}

// Answers permission events until the reply to "s" is there; `swap` runs inside the first
// open of the relay file, while the opener waits.
template <typename Swap>
host::StartReply startedWhileWatching(const host::Broker& broker, int group, Watch& watch, Swap swap) {
  EXPECT_TRUE(host::commandSent(broker, 's'));
  for (int rounds = 0; rounds < 1000; ++rounds) {
    pollfd ready[2] = {{group, POLLIN, 0}, {broker.socket.get(), POLLIN, 0}};
    if (poll(ready, 2, 10000) <= 0) break;
    if (ready[1].revents != 0) return host::startReply(broker, 1000);
    alignas(fanotify_event_metadata) char buffer[4096];
    const ssize_t got = read(group, buffer, sizeof buffer);
    if (got <= 0) break;
    auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
    for (ssize_t left = got; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
      if ((event->mask & FAN_OPEN_EXEC_PERM) != 0) {
        watch.execSeen = true;
      } else if ((event->mask & FAN_OPEN_PERM) != 0 && !watch.staticOpenSeen) {
        watch.staticOpenSeen = true;
        swap();
      }
      allowed(group, *event);
    }
  }
  host::StartReply none;
  none.failure = OSTREL_NO_REPLY;
  return none;
}

TEST(ReplacedRelay, RefusedByTheDynamicCheckBeforeItRuns) {
  const struct {
    const char* name;
    bool replaced;
  } cases[] = {{"left in place", false}, {"replaced after the static check", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Deployment deployment(OSTREL_SIGNED_PROBE);
    const std::string marker = deployment.dir.path + "/ran";
    const std::string replacement = deployment.dir.path + "/replacement";
    ASSERT_TRUE(written(replacement, "#!/bin/sh\n: > " + marker + "\n", 0755));

    UniqueFd group(fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(group.valid()) << "fanotify needs root";
    const auto marked = [&](const std::string& path, unsigned long long events) {
      return fanotify_mark(group.get(), FAN_MARK_ADD, events, AT_FDCWD, path.c_str()) == 0;
    };
    // Both marks are on inodes: the good file's, and the replacement's.
    ASSERT_TRUE(marked(deployment.relay, FAN_OPEN_PERM | FAN_OPEN_EXEC_PERM));
    ASSERT_TRUE(marked(replacement, FAN_OPEN_EXEC_PERM));

    host::Broker broker = host::brokerStarted(deployment.broker.c_str());
    ASSERT_GE(broker.pid, 1);
    Watch watch;
    host::StartReply reply = startedWhileWatching(broker, group.get(), watch, [&] {
      if (c.replaced) {
        EXPECT_EQ(rename(replacement.c_str(), deployment.relay.c_str()), 0);
      }
    });
    group.reset();

    EXPECT_TRUE(watch.staticOpenSeen);
    EXPECT_TRUE(watch.execSeen) << "the spawn must have happened: the static check passed";
    EXPECT_EQ(reply.started, !c.replaced) << ostrel_reason_text(reply.failure);
    EXPECT_EQ(reply.refused, c.replaced);
    EXPECT_TRUE(childrenOf(broker.pid).empty() || reply.started);
    if (c.replaced) {
      EXPECT_EQ(openDescriptors(broker.pid), (std::vector<int>{0, 1, 2}));
    }
    host::brokerEnded(broker);
    EXPECT_NE(access(marker.c_str(), F_OK), 0) << "the replacement ran";
  }
}

}  // namespace
}  // namespace ostrel::test

// The whole broker against a relay file replaced while the broker opens it, and against a
// /proc that is not the kernel's. The test holds the broker's open of the relay file (a
// fanotify permission event) and swaps another file in at the relay's path meanwhile.
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/fanotify.h>
#include <unistd.h>

#include "common/pipes.h"
#include "common/unique_fd.h"
#include "host/broker_process.h"
#include "host/commands.h"
#include "tests/broker/helpers.h"
#include "tests/support/blocking_kit.h"
#include "tests/support/process.h"

namespace ostrel::test {
namespace {

struct Watch {
  bool staticOpenSeen = false;  // the broker opened the file at the relay's path
  bool execSeen = false;        // something was executed from the relay's path
};

bool marked(int group, const std::string& path, unsigned long long events) {
  return fanotify_mark(group, FAN_MARK_ADD, events, AT_FDCWD, path.c_str()) == 0;
}

void allowed(int group, const fanotify_event_metadata& event) {
  const fanotify_response response{event.fd, FAN_ALLOW};
  EXPECT_EQ(write(group, &response, sizeof response), static_cast<ssize_t>(sizeof response));
  close(event.fd);
}

// Answers permission events until the reply to "s" is there; `swap` runs inside the first
// open of the relay file, while the opener waits.
template <typename Swap>
host::StartReply startedWhileWatching(const host::Broker& broker, int group, Watch& watch,
                                      Swap swap) {
  EXPECT_TRUE(host::commandSent(broker, 's'));
  for (int rounds = 0; rounds < 1000; ++rounds) {
    pollfd ready[2] = {{group, POLLIN, 0}, {broker.socket.get(), POLLIN, 0}};
    if (poll(ready, 2, 10000) <= 0) break;
    if (ready[1].revents != 0) return host::startReply(broker, host::deadlineIn(1000));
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

// Descriptor passing between the test and its child in other namespaces.
bool descriptorSent(int channel, int fd) {
  char byte = 'D';
  iovec vector{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof fd)] = {};
  msghdr message{};
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof fd);
  std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
  return sendmsg(channel, &message, 0) == 1;
}

UniqueFd descriptorReceived(int channel) {
  char byte = 0;
  iovec vector{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  pollfd ready{channel, POLLIN, 0};
  if (poll(&ready, 1, 10000) != 1 || recvmsg(channel, &message, MSG_CMSG_CLOEXEC) != 1) return {};
  const cmsghdr* header = CMSG_FIRSTHDR(&message);
  if (header == nullptr || header->cmsg_type != SCM_RIGHTS) return {};
  int fd = -1;
  std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
  return UniqueFd(fd);
}

bool symlinked(const std::string& target, const std::string& link) {
  return symlink(target.c_str(), link.c_str()) == 0;
}

// A tmpfs over /proc that says what an attacker with his own mount namespace would: this
// process's executable is `self`, every process's executable is `others`, and every
// process is traced.
bool fakeProcfsMounted(const std::string& self, const std::string& others) {
  if (mount("fake", "/proc", "tmpfs", 0, nullptr) != 0 || mkdir("/proc/self", 0755) != 0)
    return false;
  if (!symlinked(self, "/proc/self/exe")) return false;
  if (!written("/proc/self/status", "Name:\tfake\nTracerPid:\t1\n")) return false;
  for (int pid = 1; pid <= 32; ++pid) {
    const std::string directory = "/proc/" + std::to_string(pid);
    if (mkdir(directory.c_str(), 0755) != 0 || !symlinked(others, directory + "/exe")) return false;
  }
  return true;
}

enum class Proc { kKernels, kFakeFromTheStart, kFakeLaidOverAfterStartUp };

// Runs in a child in a mount and PID namespace of its own: starts the broker at `broker`
// with /proc as `proc` says, hands the test its command socket over `channel`, and stays
// until the test closes the channel. Its exit status says what failed.
[[noreturn]] void brokerInOwnNamespaces(int channel, const std::string& broker, Proc proc,
                                        const std::string& fakeSelf,
                                        const std::string& fakeOthers) {
  if (unshare(CLONE_NEWNS | CLONE_NEWPID) != 0) _exit(10);
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(11);
  const pid_t first = fork();  // process 1 of the new namespace
  if (first < 0) _exit(12);
  if (first > 0) {
    int status = 0;
    waitpid(first, &status, 0);
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 13);
  }
  const bool procReady = proc == Proc::kFakeFromTheStart
                             ? fakeProcfsMounted(fakeSelf, fakeOthers)
                             : mount("proc", "/proc", "proc", 0, nullptr) == 0;
  if (!procReady) _exit(14);
  host::Broker started = host::brokerStarted(broker.c_str());
  if (started.pid < 0) _exit(15);
  if (proc == Proc::kFakeLaidOverAfterStartUp) {
    // "e" with no child is answered once the broker is past its start-up.
    if (!host::relayKilled(started).answered) _exit(16);
    if (!fakeProcfsMounted(fakeSelf, fakeOthers)) _exit(17);
  }
  if (!descriptorSent(channel, started.socket.get())) _exit(18);
  char byte = 0;
  while (read(channel, &byte, 1) > 0) {
  }
  _exit(0);
}

// The relay file swapped for another while the broker opens it. With the kernel's /proc the
// broker runs a sealed copy of the file it opened, so the replacement never runs, from the
// relay's path or anywhere else. A fake /proc must not get an unsigned program started
// either: the broker believes /proc only when it is the kernel's own, and never takes a path
// from it for what it runs. The fake one names a directory holding a signed relay and says
// every process runs a signed relay, and the relay file there is swapped for an unsigned
// program while the broker opens it; a broker that believed it would run the program. The
// last case also shows a path longer than any buffer: the fake /proc names the broker
// through a short link to a 3.5 KB directory, and the broker must not write that path into
// a smaller buffer.
TEST(ReplacedRelay, TheFileOpenedIsTheFileThatRunsAndAFakeProcStartsNothing) {
  const struct {
    const char* name;
    Proc proc;
    bool replaced;
    bool deep;
    bool opened;  // the broker gets as far as opening the relay file
    bool started;
  } cases[] = {
      {"left in place", Proc::kKernels, false, false, true, true},
      {"replaced while the broker opens it", Proc::kKernels, true, false, true, true},
      {"fake /proc from the start", Proc::kFakeFromTheStart, true, false, false, false},
      {"fake /proc laid over after start-up", Proc::kFakeLaidOverAfterStartUp, true, false, true,
       false},
      {"fake /proc naming a 3.5 KB path through a link", Proc::kFakeFromTheStart, true, true,
       false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Deployment deployment(OSTREL_SIGNED_PROBE);
    const std::string marker = deployment.dir.path + "/ran";
    const std::string replacement = deployment.dir.path + "/replacement";
    ASSERT_TRUE(written(replacement, "#!/bin/sh\n: > " + marker + "\n", 0755));
    const std::string signedCopy = deployment.dir.path + "/signed-copy";
    ASSERT_TRUE(copied(OSTREL_SIGNED_PROBE, signedCopy));
    // Where the fake /proc says the broker lies: its own directory, or a short link to a
    // deep one holding the same pair.
    std::string fakeSelf = deployment.broker;
    std::string relay = deployment.relay;
    if (c.deep) {
      std::string deep = deployment.dir.path;
      while (deep.size() < 3500) {
        deep += "/" + std::string(200, 'd');
        ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
      }
      ASSERT_TRUE(copied(binPath("ostrel-starter"), deep + "/ostrel-starter"));
      relay = deep + "/ostrel-tavrin";
      ASSERT_TRUE(copied(OSTREL_SIGNED_PROBE, relay));
      ASSERT_TRUE(symlinked(deep, deployment.dir.path + "/s"));
      fakeSelf = deployment.dir.path + "/s/ostrel-starter";
    }

    UniqueFd group(fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(group.valid()) << "fanotify needs root";
    ASSERT_TRUE(marked(group.get(), relay, FAN_OPEN_PERM | FAN_OPEN_EXEC_PERM));
    ASSERT_TRUE(marked(group.get(), replacement, FAN_OPEN_EXEC_PERM));
    SocketPair channel = madeSocketPair();
    ASSERT_TRUE(channel.first.valid());
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Only the test answers the permission events.
      group.reset();
      channel.first.reset();
      brokerInOwnNamespaces(channel.second.get(), deployment.broker, c.proc, fakeSelf, signedCopy);
    }
    channel.second.reset();
    host::Broker broker;
    broker.socket = descriptorReceived(channel.first.get());
    ASSERT_TRUE(broker.socket.valid()) << "the broker did not start in its namespaces";

    Watch watch;
    host::StartReply reply = startedWhileWatching(broker, group.get(), watch, [&] {
      if (c.replaced) {
        EXPECT_EQ(rename(replacement.c_str(), relay.c_str()), 0);
      }
    });
    group.reset();
    EXPECT_EQ(watch.staticOpenSeen, c.opened);
    EXPECT_FALSE(watch.execSeen) << "a file at the relay's path was executed, not the checked copy";
    EXPECT_EQ(reply.started, c.started) << ostrel_reason_text(reply.failure);
    EXPECT_EQ(reply.refused, !c.started) << ostrel_reason_text(reply.failure);
    // Still there, and still answering; what was started is the probe, let run to its end.
    reply.input.reset();
    if (reply.started) {
      EXPECT_EQ(lineArrived(reply.error.get(), 10000), "");
    }
    EXPECT_TRUE(host::relayEnded(broker, host::deadlineIn(10000)).answered);
    broker.socket.reset();
    channel.first.reset();
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_NE(access(marker.c_str(), F_OK), 0) << "the replacement ran";
  }
}

}  // namespace
}  // namespace ostrel::test

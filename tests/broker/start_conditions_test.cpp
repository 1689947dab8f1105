// The broker's start conditions: what makes it refuse to run (status 69, the socket unread)
// and the state it runs in when they hold.
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "common/pipes.h"
#include "common/unique_fd.h"
#include "tests/broker/helpers.h"
#include "tests/support/process.h"

namespace ostrel::test {
namespace {

constexpr int kStartFailed = 69;

// How the broker is started: `zero` becomes its descriptor 0 (-1: closed), and everything
// else as named.
struct Start {
  int zero = -1;
  std::vector<std::string> environment;
  std::vector<int> inherited;  // extra descriptors open on /dev/null, not close-on-exec
  rlim_t descriptorLimit = 0;  // 0: unchanged
  int out = -1, err = -1;      // its 1 and 2 (-1: the test's own)
  bool outputsClosed = false;  // 1 and 2 closed instead
  bool childSignalIgnored = false;
  const char* directory = "/tmp";
};

pid_t launched(const Start& start) {
  const std::string broker = binPath("ostrel-starter");
  std::vector<std::string> environment = start.environment;
  std::vector<char*> envp;
  for (std::string& entry : environment)
    envp.push_back(entry.data());
  envp.push_back(nullptr);
  const pid_t pid = fork();
  if (pid != 0) return pid;

  const int null = open("/dev/null", O_RDONLY);
  const int zero = start.zero >= 0 ? fcntl(start.zero, F_DUPFD, 100) : -1;
  if (start.descriptorLimit != 0) {
    rlimit limit{start.descriptorLimit, start.descriptorLimit};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(120);
  }
  if (start.out >= 0) dup2(start.out, 1);
  if (start.err >= 0) dup2(start.err, 2);
  for (const int fd : start.inherited)
    dup2(null, fd);
  if (zero >= 0) {
    dup2(zero, 0);
    close(zero);
  } else {
    close(0);
  }
  close(null);
  if (start.outputsClosed) {
    close(1);
    close(2);
  }
  if (start.childSignalIgnored) signal(SIGCHLD, SIG_IGN);
  if (chdir(start.directory) != 0) _exit(121);
  char* const argv[] = {const_cast<char*>(broker.c_str()), nullptr};
  execve(broker.c_str(), argv, envp.data());
  _exit(122);
}

struct Connection {
  UniqueFd host, broker;
  explicit Connection(int type) {
    SocketPair ends = madeSocketPair(type | SOCK_CLOEXEC);
    host = std::move(ends.first);
    broker = std::move(ends.second);
  }
};

TEST(StartConditions, RefusedWithStatus69BeforeReadingTheSocket) {
  enum Zero { kStream, kDatagram, kSeqPacket, kPipe, kFile, kClosed };
  const struct {
    const char* name;
    Zero zero;
    std::vector<std::string> environment;
    rlim_t descriptorLimit;
  } cases[] = {
      {"a variable in the environment", kStream, {"A=1"}, 0},
      {"an empty variable", kStream, {"="}, 0},
      {"descriptor 0 a datagram socket", kDatagram, {}, 0},
      {"descriptor 0 a sequenced-packet socket", kSeqPacket, {}, 0},
      {"descriptor 0 a pipe", kPipe, {}, 0},
      {"descriptor 0 a regular file", kFile, {}, 0},
      {"descriptor 0 closed", kClosed, {}, 0},
#ifndef OSTREL_SANITIZED
      // The sanitizer runtime needs descriptors of its own before main: not under it.
      {"no room for /dev/null on 2", kStream, {}, 2},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Connection stream(SOCK_STREAM), datagram(SOCK_DGRAM), packets(SOCK_SEQPACKET);
    auto [pipeRead, pipeWrite] = madePipe();
    ASSERT_TRUE(pipeRead.valid());
    UniqueFd file(open("/etc/hostname", O_RDONLY | O_CLOEXEC));
    // A command waiting to be read: it must still be there when the broker has gone.
    ASSERT_EQ(send(stream.host.get(), "k", 1, 0), 1);
    const int zeros[] = {stream.broker.get(),  datagram.broker.get(),
                         packets.broker.get(), pipeRead.get(),
                         file.get(),           -1};

    Start start;
    start.zero = zeros[c.zero];
    start.environment = c.environment;
    start.descriptorLimit = c.descriptorLimit;
    // The loader needs a free descriptor below the limit too.
    start.outputsClosed = c.descriptorLimit != 0;
    const int status = endedWithin(launched(start), 10000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kStartFailed) << status;
    char unread = 0;
    EXPECT_EQ(recv(stream.broker.get(), &unread, 1, MSG_DONTWAIT), 1);
    EXPECT_EQ(unread, 'k');
  }
}

// The type is what counts: a stream socket that is not connected passes, and the broker
// then ends on its first receive like on a departed host.
TEST(StartConditions, UnconnectedStreamSocketPassesAndEndsAtTheFirstReceive) {
  UniqueFd unconnected(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  Start start;
  start.zero = unconnected.get();
  const int status = endedWithin(launched(start), 10000);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(StartConditions, RunsWithOnlyItsSocketAndDevNullInAKnownState) {
  // A table as large as allowed, with a descriptor far up in it.
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  const rlim_t size = std::min<rlim_t>(limit.rlim_max, 1 << 20);
  Connection stream(SOCK_STREAM);
  auto [outRead, outWrite] = madePipe();
  auto [errRead, errWrite] = madePipe();
  ASSERT_TRUE(outRead.valid() && errRead.valid());

  Start start;
  start.zero = stream.broker.get();
  start.out = outWrite.get();
  start.err = errWrite.get();
  start.inherited = {3, 4, 7, 1000, static_cast<int>(size) - 1};
  start.descriptorLimit = size;
  start.childSignalIgnored = true;
  const pid_t pid = launched(start);
  stream.broker.reset();
  outWrite.reset();
  errWrite.reset();

  // Once it answers, the start conditions are behind it.
  ASSERT_EQ(send(stream.host.get(), "k", 1, 0), 1);
  EXPECT_EQ(arrived(stream.host.get(), 2, 10000).bytes, std::string("Z\0", 2));

  const std::string proc = "/proc/" + std::to_string(pid);
  EXPECT_EQ(openDescriptors(pid), (std::vector<int>{0, 1, 2}));
  for (const int fd : {1, 2}) {
    char target[64] = {};
    ASSERT_GT(readlink((proc + "/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "/dev/null");
    EXPECT_EQ(descriptorFlags(pid, fd) & (O_ACCMODE | O_CLOEXEC), O_WRONLY | O_CLOEXEC) << fd;
  }
  EXPECT_EQ(descriptorFlags(pid, 0) & O_CLOEXEC, O_CLOEXEC);
  char cwd[64] = {};
  ASSERT_GT(readlink((proc + "/cwd").c_str(), cwd, sizeof cwd - 1), 0);
  EXPECT_STREQ(cwd, "/");
  const unsigned long ignored = std::stoul(statusField(pid, "SigIgn"), nullptr, 16);
  const unsigned long caught = std::stoul(statusField(pid, "SigCgt"), nullptr, 16);
  EXPECT_NE(ignored & (1UL << (SIGPIPE - 1)), 0u);
  EXPECT_EQ((ignored | caught) & (1UL << (SIGCHLD - 1)), 0u);

  // Nothing but replies: its old 1 and 2 were closed without a byte.
  stream.host.reset();
  const int status = endedWithin(pid, 10000);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  for (const int fd : {outRead.get(), errRead.get()}) {
    const Arrival arrival = arrived(fd, 1, 1000);
    EXPECT_TRUE(arrival.ended);
    EXPECT_EQ(arrival.bytes, "");
  }
}

}  // namespace
}  // namespace ostrel::test

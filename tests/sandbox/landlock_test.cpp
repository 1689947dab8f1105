// The Landlock half on its own, without the seccomp filter in front of it: it must hold
// files, ports, abstract Unix sockets and signals by itself, and it is expected to let
// through what only the filter stops (here: UDP).
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "common/unique_fd.h"
#include "platform/sandbox/landlock.h"
#include "tests/sandbox/child.h"

namespace ostrel::test {
namespace {

enum class Attempt {
  kReadFile,
  kMakeDirectory,
  kConnectPort53,
  kConnectOtherPort,
  kBindPort,
  kAbstractUnixConnect,
  kSignalParent,
  kUdpSend,
};

struct Case {
  const char* name;
  Attempt attempt;
  int expected;  // 0 when the attempt works, else its errno
};

// The leading NUL puts the name in the abstract namespace, so no file is made and nothing needs
// unlinking. The literal adds a terminator of its own, which users of the array leave out with
// sizeof - 1.
constexpr char kAbstractName[] = "\0ostrel-landlock-test";

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Bind and connect must pass the same length, because every byte within it counts as part of an
// abstract name. Here that is 2 bytes of family plus 21 of name, so 23; passing sizeof address
// would name a different, NUL-padded socket.
sockaddr_un abstractAddress(socklen_t& length) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, kAbstractName, sizeof kAbstractName - 1);
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + sizeof kAbstractName - 1);
  return address;
}

int result(long returned) { return returned < 0 ? errno : 0; }

// Runs in the child once it is restricted. The value becomes the exit status, so 0 and small errno
// values reach the parent unchanged.
int attempted(Attempt attempt, pid_t parent) {
  switch (attempt) {
    case Attempt::kReadFile: return result(open("/proc/self/status", O_RDONLY));
    case Attempt::kMakeDirectory: return result(mkdir("/tmp/ostrel-landlock-test", 0700));
    case Attempt::kConnectPort53:
    case Attempt::kConnectOtherPort: {
      // Both ports have a listener, so a refusal comes from the ruleset, not from a closed port,
      // which would give ECONNREFUSED instead of EACCES.
      const sockaddr_in address = loopback(attempt == Attempt::kConnectPort53 ? 53 : 8443);
      const int fd = socket(AF_INET, SOCK_STREAM, 0);
      return result(connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address));
    }
    case Attempt::kBindPort: {
      const sockaddr_in address = loopback(8444);
      const int fd = socket(AF_INET, SOCK_STREAM, 0);
      return result(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address));
    }
    case Attempt::kAbstractUnixConnect: {
      socklen_t length = 0;
      const sockaddr_un address = abstractAddress(length);
      const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      return result(connect(fd, reinterpret_cast<const sockaddr*>(&address), length));
    }
    // Signal 0 delivers nothing and only runs the permission check, so the test process survives
    // even if the scope fails to hold.
    case Attempt::kSignalParent: return result(kill(parent, 0));
    // No receiver is needed: an unconnected datagram send succeeds without waiting for an answer.
    case Attempt::kUdpSend: {
      const sockaddr_in address = loopback(9);
      const int fd = socket(AF_INET, SOCK_DGRAM, 0);
      return result(
          sendto(fd, "u", 1, 0, reinterpret_cast<const sockaddr*>(&address), sizeof address));
    }
  }
  // No expected value in the table equals EINVAL, so an attempt without a case here fails its row.
  return EINVAL;
}

class LandlockAlone : public testing::TestWithParam<Case> {};

TEST_P(LandlockAlone, HoldsWithoutTheFilter) {
  const Case& c = GetParam();
  if (sandbox::landlockAbi() < 6) {
    GTEST_SKIP() << "the kernel's Landlock has ABI " << sandbox::landlockAbi()
                 << ": these cases need its scopes (ABI 6)";
  }
  // Reachable before the restriction: TCP listeners on 53 and 8443, an abstract socket.
  std::vector<UniqueFd> listeners;
  for (const std::uint16_t port : {53, 8443}) {
    UniqueFd fd(socket(AF_INET, SOCK_STREAM, 0));
    const sockaddr_in address = loopback(port);
    ASSERT_EQ(bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // Nobody calls accept: the kernel completes a handshake into the backlog, which is enough for
    // the child's connect to succeed.
    ASSERT_EQ(listen(fd.get(), 4), 0);
    listeners.push_back(std::move(fd));
  }
  UniqueFd abstract(socket(AF_UNIX, SOCK_STREAM, 0));
  socklen_t length = 0;
  const sockaddr_un address = abstractAddress(length);
  ASSERT_EQ(bind(abstract.get(), reinterpret_cast<const sockaddr*>(&address), length), 0);
  ASSERT_EQ(listen(abstract.get(), 4), 0);

  // Taken before the fork, since getpid inside the child would name the child itself.
  const pid_t parent = getpid();
  const Ended ended = inChild([&] {
    // An unprivileged process may restrict itself with Landlock only after giving up new
    // privileges, so this comes first. Status 255 marks a failed setup and matches no expected
    // result.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return 255;
    // 53 is listed and 8443 is not, which is what separates the two connect cases.
    const UniqueFd ruleset = sandbox::landlockRuleset(sandbox::landlockAbi(), {443, 53});
    if (!ruleset.valid() || !sandbox::landlockRestricted(ruleset.get())) return 255;
    return attempted(c.attempt, parent);
  });
  EXPECT_TRUE(ended.exited) << "signal " << ended.signal;
  EXPECT_EQ(ended.status, c.expected) << c.name;
}

// For a kernel with ABI 6 or later (scopes); below it the cases skip.
const Case kCases[] = {
    {"ReadFile", Attempt::kReadFile, EACCES},
    {"MakeDirectory", Attempt::kMakeDirectory, EACCES},
    {"ConnectPort53", Attempt::kConnectPort53, 0},
    {"ConnectOtherPort", Attempt::kConnectOtherPort, EACCES},
    {"BindPort", Attempt::kBindPort, EACCES},
    {"AbstractUnixConnect", Attempt::kAbstractUnixConnect, EPERM},
    {"SignalParent", Attempt::kSignalParent, EPERM},
    // Not Landlock's to stop: the seccomp filter kills UDP sockets.
    {"UdpSend", Attempt::kUdpSend, 0},
};

INSTANTIATE_TEST_SUITE_P(RelayPorts, LandlockAlone, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

// The ABI passed in decides, not the kernel's: asking for ports below the network ABI must yield
// no ruleset rather than one that silently ignores them. On a kernel older than that ABI the
// second loop has no rounds.
TEST(LandlockRuleset, NoneBelowTheNetworkAbi) {
  for (int abi = 0; abi < sandbox::kLandlockNetworkAbi; ++abi) {
    EXPECT_FALSE(sandbox::landlockRuleset(abi, {443, 53}).valid()) << abi;
  }
  for (int abi = sandbox::kLandlockNetworkAbi; abi <= sandbox::landlockAbi(); ++abi) {
    EXPECT_TRUE(sandbox::landlockRuleset(abi, {443, 53}).valid()) << abi;
  }
}

// Without ports, files only, for a process whose ports the connect supervisor holds: from
// ABI 1 on, and it leaves every port reachable.
TEST(LandlockRuleset, FilesOnlyFromTheFirstAbi) {
  if (sandbox::landlockAbi() < 2) {
    GTEST_SKIP() << "the kernel's Landlock has ABI " << sandbox::landlockAbi()
                 << ": the restricted child below asks for ABI 2";
  }
  EXPECT_FALSE(sandbox::landlockRuleset(0, {}).valid());
  for (int abi = 1; abi <= sandbox::landlockAbi(); ++abi) {
    EXPECT_TRUE(sandbox::landlockRuleset(abi, {}).valid()) << abi;
  }
  // The same port that the ruleset with ports refuses; here the connection has to go through.
  UniqueFd other(socket(AF_INET, SOCK_STREAM, 0));
  const sockaddr_in address = loopback(8443);
  ASSERT_EQ(bind(other.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(other.get(), 4), 0);
  // The exit status tells the failures apart: 255 for setup, 1 when the file opened or failed with
  // another errno, 2 when the port was out of reach.
  const Ended ended = inChild([] {
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return 255;
    const UniqueFd ruleset = sandbox::landlockRuleset(2, {});
    if (!ruleset.valid() || !sandbox::landlockRestricted(ruleset.get())) return 255;
    // errno is looked at only when open has failed, so a stale value cannot pass for a refusal.
    if (open("/etc/passwd", O_RDONLY | O_CLOEXEC) >= 0 || errno != EACCES) return 1;
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in reached = loopback(8443);
    return connect(fd, reinterpret_cast<const sockaddr*>(&reached), sizeof reached) == 0 ? 0 : 2;
  });
  EXPECT_TRUE(ended.exited && ended.status == 0) << ended.status << " signal " << ended.signal;
}

}  // namespace
}  // namespace ostrel::test

// The profile language is one form only. Anything else must fail before the first
// irreversible step, leaving the process exactly as unconfined as it was.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/descriptors.h"
#include "common/pipes.h"
#include "common/unique_fd.h"
#include "platform/sandbox/profile.h"
#include "platform/sandbox/sandbox.h"
#include "tests/sandbox/child.h"

namespace ostrel::test {
namespace {

// Hands profile text and arguments to the sandbox and checks both outcomes: near misses are
// refused with nothing left in force, accepted forms yield and enforce their ports. Attempts to
// confine run in a child, whose exit status brings the result back to the runner: 0 is a pass,
// other numbers say what went wrong. The refusal tests read the dumpable flag before the child
// starts, and appliedPart compares against it after the attempt.
const std::string kHead = "(version 1)\n(deny default)\n(allow network-outbound\n";
const std::string kRelay = kRelayProfile;

// The defaults make a row with just a name and a text fail for its text alone. The last two rows
// of kRefused do the reverse: the text is the accepted kRelay, so the flags or the parameter must
// be the cause.
struct Refused {
  const char* name;
  std::string profile;
  std::uint64_t flags = 0;
  bool withParameter = false;
};

// kHead leaves the allow form open, so a row built on it supplies the closing parenthesis of its
// filter and of the form; Unclosed has one of the two. kHead and kRelay must stay defined above,
// because objects in one file are initialised in order and these rows copy them.
const Refused kRefused[] = {
    {"Empty", ""},
    {"HeadOnly", kHead},
    {"OtherVersion",
     "(version 2)\n(deny default)\n(allow network-outbound\n  (remote tcp \"*:443\"))\n"},
    {"NoDenyDefault", "(version 1)\n(allow network-outbound\n  (remote tcp \"*:443\"))\n"},
    {"AllowDefault",
     "(version 1)\n(allow default)\n(allow network-outbound\n  (remote tcp \"*:443\"))\n"},
    {"NoFilter", "(version 1)\n(deny default)\n(allow network-outbound)\n"},
    {"Inbound", "(version 1)\n(deny default)\n(allow network-inbound\n  (remote tcp \"*:443\"))\n"},
    {"Udp", kHead + "  (remote udp \"*:53\"))\n"},
    {"AnyProtocol", kHead + "  (remote ip \"*:53\"))\n"},
    {"LocalFilter", kHead + "  (local tcp \"*:53\"))\n"},
    {"NamedHost", kHead + "  (remote tcp \"localhost:53\"))\n"},
    {"AnyPort", kHead + "  (remote tcp \"*:*\"))\n"},
    {"PortZero", kHead + "  (remote tcp \"*:0\"))\n"},
    {"Port65536", kHead + "  (remote tcp \"*:65536\"))\n"},
    {"PortSixDigits", kHead + "  (remote tcp \"*:100000\"))\n"},
    {"PortLeadingZero", kHead + "  (remote tcp \"*:053\"))\n"},
    {"PortNonDigit", kHead + "  (remote tcp \"*:5a\"))\n"},
    {"PortSign", kHead + "  (remote tcp \"*:+53\"))\n"},
    {"PortEmpty", kHead + "  (remote tcp \"*:\"))\n"},
    {"OneSpaceIndent", kHead + " (remote tcp \"*:443\"))\n"},
    {"TabIndent", kHead + "\t(remote tcp \"*:443\"))\n"},
    {"Unclosed", kHead + "  (remote tcp \"*:443\")\n"},
    {"MissingFinalNewline", kRelay.substr(0, kRelay.size() - 1)},
    {"CrLf",
     "(version 1)\r\n(deny default)\r\n(allow network-outbound\r\n  (remote tcp \"*:443\"))\r\n"},
    {"TrailingNewline", kRelay + "\n"},
    {"TrailingRule", kRelay + "(allow file-read*)\n"},
    {"FlagsNotZero", kRelay, 1},
    {"ParameterGiven", kRelay, 0, true},
};

class RefusedProfile : public testing::TestWithParam<Refused> {};

// 0 when nothing of the sandbox is in force in the calling process, else which part is.
int appliedPart(int dumpableBefore) {
  // Numbering starts at 2 because the callers return 1 for a profile that was wrongly accepted.
  if (sandbox_check(getpid(), nullptr, 0) != 0) return 2;
  // Seccomp filters and no_new_privs are inherited by children, so this check and the next need a
  // runner that has neither.
  if (prctl(PR_GET_SECCOMP, 0, 0, 0, 0) != 0) return 3;
  if (prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) != 0) return 4;
  if (prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != dumpableBefore) return 5;
  // Tested by its effect: an open that fails for another reason, such as no mounted /proc, also
  // gives 6.
  const UniqueFd file(open("/proc/self/status", O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return 6;  // Landlock applied
  return 0;
}

// In a child, so that a profile wrongly applied cannot confine the test runner.
TEST_P(RefusedProfile, FailsAndAppliesNothing) {
  const Refused& c = GetParam();
  const int dumpableBefore = prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
  const Ended ended = inChild([&] {
    // A list ends at its null entry: this one is empty, which is valid, while the next holds one
    // key and its value.
    const char* const none[] = {nullptr};
    const char* const some[] = {"KEY", "value", nullptr};
    char* error = nullptr;
    const int applied = sandbox_init_with_parameters(c.profile.c_str(), c.flags,
                                                     c.withParameter ? some : none, &error);
    if (applied == 0) return 1;
    return appliedPart(dumpableBefore);
  });
  EXPECT_TRUE(ended.exited) << "signal " << ended.signal;
  EXPECT_EQ(ended.status, 0) << c.name;
}

// Landlock would hold the calling thread only: with a second thread the profile is refused
// before anything is applied, rather than reported as confinement.
TEST(RefusedProcess, SecondThreadFailsAndAppliesNothing) {
  const int dumpableBefore = prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
  const Ended ended = inChild([&] {
    // The second thread blocks on this pipe, so it is still alive when confinement is tried.
    const Pipe gate = madePipe(0);
    if (!gate.read.valid()) return 255;
    std::thread waiting([&] {
      char byte = 0;
      [[maybe_unused]] const ssize_t got = read(gate.read.get(), &byte, 1);
    });
    // Both answers are taken before the byte lets the other thread go. The returns wait until
    // after join, since destroying a joinable std::thread terminates the process.
    const bool confined = confinedBy();
    const int part = appliedPart(dumpableBefore);
    [[maybe_unused]] const ssize_t wrote = write(gate.write.get(), "x", 1);
    waiting.join();
    if (confined) return 1;
    return part;
  });
  EXPECT_TRUE(ended.exited) << "signal " << ended.signal;
  EXPECT_EQ(ended.status, 0);
}

// A socket open above the standard streams would be a channel outside the profile, also
// above a lowered table size, where a sweep bounded by that size would not see it.
TEST(RefusedProcess, SocketAboveTheStandardStreamsFailsAndAppliesNothing) {
  // The last two rows share number and table size and differ in the kind of descriptor, so a
  // refusal of the socket cannot be put down to the other two.
  const struct {
    const char* what;
    bool socket;
    int at;
    rlim_t tableSize;
    bool confines;
  } cases[] = {
      {"socket at 3", true, 3, 1024, false},
      {"socket at 100, table size 64", true, 100, 64, false},
      {"pipe at 100, table size 64", false, 100, 64, true},
  };
  const int dumpableBefore = prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Ended ended = inChild([&] {
      // An inherited socket could otherwise cause the refusal in place of the chosen descriptor.
      if (!closedFrom(3)) return 255;
      {
        SocketPair pair = madeSocketPair();
        Pipe pipe = madePipe();
        UniqueFd& chosen = c.socket ? pair.first : pipe.read;
        if (!pair.first.valid() || !pipe.read.valid()) return 254;
        // With 3 free, the pair's first end lands there already. A dup2 onto itself would change
        // nothing and the scope's end would close it, so ownership is given up instead. For 100,
        // dup2 makes a copy that outlives the original.
        if (chosen.get() == c.at) {
          chosen.release();
        } else if (dup2(chosen.get(), c.at) != c.at) {
          return 254;
        }
      }  // only the one at c.at stays open
      // Lowered after the dup2, which would fail for 100 under a soft limit of 64; descriptors
      // already open above the limit stay open.
      const rlimit table{c.tableSize, 1024};
      if (setrlimit(RLIMIT_NOFILE, &table) != 0) return 252;
      if (confinedBy()) return c.confines ? 0 : 1;
      // 7 lies outside appliedPart's 2 to 6, so a pipe wrongly refused is told apart from a part
      // left in force.
      return c.confines ? 7 : appliedPart(dumpableBefore);
    });
    EXPECT_TRUE(ended.exited) << "signal " << ended.signal;
    EXPECT_EQ(ended.status, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(NearMisses, RefusedProfile, testing::ValuesIn(kRefused),
                         [](const testing::TestParamInfo<Refused>& info) {
                           // GoogleTest builds the test name from this, so row names must be
                           // unique and made of letters, digits or underscores.
                           return info.param.name;
                         });

// Each call has one null argument and is otherwise valid, so neither failure can hide behind the
// other. The check at the end covers both attempts.
TEST(RefusedArguments, NullProfileOrParameterListFails) {
  const Ended ended = inChild([] {
    const char* const none[] = {nullptr};
    char* error = nullptr;
    if (sandbox_init_with_parameters(nullptr, 0, none, &error) == 0) return 1;
    if (sandbox_init_with_parameters(kRelayProfile, 0, nullptr, &error) == 0) return 2;
    return sandbox_check(getpid(), nullptr, 0) == 0 ? 0 : 3;
  });
  EXPECT_TRUE(ended.exited && ended.status == 0) << ended.status << " signal " << ended.signal;
}

// The accepted form, with the ports in the order listed.
struct Accepted {
  const char* name;
  std::string profile;
  // Compared as a vector, so order counts: 443 then 53 is not 53 then 443.
  std::vector<std::uint16_t> ports;
};

// Bounds takes 1 and 65535, the neighbours of the refused 0 and 65536.
const Accepted kAccepted[] = {
    {"Relay", kRelay, {443, 53}},
    {"OnePort", kHead + "  (remote tcp \"*:53\"))\n", {53}},
    {"Bounds", kHead + "  (remote tcp \"*:1\")\n  (remote tcp \"*:65535\"))\n", {1, 65535}},
    {"ThreePorts",
     kHead + "  (remote tcp \"*:10\")\n  (remote tcp \"*:200\")\n  (remote tcp \"*:3000\"))\n",
     {10, 200, 3000}},
};

TEST(ProfilePorts, AcceptedFormsYieldTheirPorts) {
  for (const Accepted& c : kAccepted) {
    EXPECT_EQ(sandbox::profilePorts(c.profile), c.ports) << c.name;
  }
}

// The listed ports are the ones enforced: a profile naming only 8443 reaches 8443 and
// neither 53 nor 443.
TEST(ProfilePorts, OnlyTheListedPortsConnect) {
  // Held until the test ends so that all three ports keep listening while the child connects.
  // Binding 53 and 443 normally needs privilege, and the ports must be free.
  std::vector<UniqueFd> listeners;
  for (const std::uint16_t port : {53, 443, 8443}) {
    UniqueFd fd(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << port;
    // Nobody calls accept: the kernel completes connections into the backlog, which is enough for
    // connect to succeed.
    ASSERT_EQ(listen(fd.get(), 8), 0);
    listeners.push_back(std::move(fd));
  }
  const std::string profile = kHead + "  (remote tcp \"*:8443\"))\n";
  const Ended ended = inChild([&] {
    // The child's copies of the listeners are sockets above the standard streams, which would
    // themselves get the profile refused.
    if (!closedFrom(3) || !confinedBy(profile.c_str())) return 255;
    int outcome = 0;
    for (const std::uint16_t port : {8443, 53, 443}) {
      const int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(port);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const bool reached = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
      // The reason matters: ECONNREFUSED, say, would mean the attempt was not stopped by the
      // sandbox. A failed socket call also counts as wrong, as connect then gives EBADF.
      const bool expected = port == 8443 ? reached : !reached && errno == EACCES;
      // The first port ends up in the highest bit: 8443 alone wrong gives 1, 2, 4; 53 alone gives
      // 2; 443 alone gives 1. The largest value is 7, clear of the 255 for failed set-up.
      outcome = outcome * 2 + (expected ? 0 : 1);
    }
    return outcome;
  });
  EXPECT_TRUE(ended.exited) << "signal " << ended.signal;
  EXPECT_EQ(ended.status, 0) << "bits, 8443/53/443: which ports behaved wrongly";
}

}  // namespace
}  // namespace ostrel::test

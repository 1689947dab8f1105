// ostrel-host --check in the test's own network and mounts: every line ok against the
// stand-in service, and each precondition broken on its own fails its own line (and those
// that cannot be tried without it), with a non-zero status.
#include <cerrno>
#include <csignal>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <vector>

#include "ostrel/config.h"
#include "platform/sandbox/landlock.h"
#include "platform/sandbox/user_notification.h"
#include "tests/broker/helpers.h"
#include "tests/fixtures/pki/pki.h"
#include "tests/support/namespace.h"
#include "tests/support/process.h"

namespace ostrel::test {
namespace {

// Runs ostrel-host --check once for each row of a table and compares the verdicts printed for ten
// named checks with the failures the row expects. DNS and TLS servers on separate loopback
// addresses are started first and stay up through the whole table. A row chooses its fault through
// the nameserver in /etc/resolv.conf, the CA bundle, the relay deployment and its modes, or a
// system call denied to the program. Files and modes are set again before every run, so no row
// inherits the damage of the one before. The names below must match the program's output exactly.
const std::vector<std::string> kChecks = {"landlock",  "seccomp",  "ptrace", "relay", "modes",
                                          "ca bundle", "resolver", "dns",    "tcp",   "tls"};

// "ok" or "FAIL" by check name, from lines "<verdict> <name>: ...".
std::map<std::string, std::string> verdicts(const std::string& out) {
  // In "FAIL ca bundle: x" the first space is at 4 and the colon at 14, so the name is cut from 5
  // up to 14, its inner space included. A name printed on several lines keeps the verdict of the
  // last one.
  std::map<std::string, std::string> found;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t space = line.find(' ');
    const std::size_t colon = line.find(':');
    // A line such as "ostrel-host: ..." has its colon before its first space and is passed over,
    // as is a line lacking either character.
    if (space == std::string::npos || colon == std::string::npos || colon < space) continue;
    // "ok" may be padded with several spaces to line up with "FAIL", so the name starts at the
    // first character that is not a space.
    const std::size_t name = line.find_first_not_of(' ', space);
    found[line.substr(name, colon - name)] = line.substr(0, space);
  }
  return found;
}

Running readyFixture(const Launch& launch) {
  Running running = started(launch);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and this function must
  // return the process. Waiting here keeps the first check from running before the server has
  // reported itself.
  EXPECT_EQ(lineArrived(running.out.get(), 10000), "ready") << launch.program;
  return running;
}

// A nameserver at `listen` that names `answer` as the service's address.
Launch nameserver(const std::string& listen, const std::string& answer) {
  Launch launch;
  launch.program = OSTREL_DNS_FIXTURE;
  launch.args = {listen, std::string(config::kServiceHost), answer};
  launch.keepInputOpen = true;
  return launch;
}

// An HTTPS server at `listen` port 443 with the identity written as `name`.pem and .key.
Launch service(const std::string& listen, const std::string& directory, const std::string& name) {
  Launch launch;
  launch.program = OSTREL_TLS_FIXTURE;
  // The connection count is far above what the table uses, so one server lasts through every row.
  launch.args = {"--cert",        directory + "/" + name + ".pem",
                 "--key",         directory + "/" + name + ".key",
                 "--address",     listen,
                 "--connections", "100000"};
  launch.keepInputOpen = true;
  return launch;
}

enum class Relay { kSigned, kPlain, kMissing };
enum class Bundle { kTestRoot, kNoCertificate, kRemoved };

// The defaults describe an intact setup, so a row states just what it breaks. A check left out of
// `failing` is not ignored: it must print "ok".
struct Case {
  const char* name;
  std::set<std::string> failing;
  const char* resolver = "nameserver 127.0.0.1\n";  // null: removed
  Bundle bundle = Bundle::kTestRoot;
  Relay relay = Relay::kSigned;
  mode_t relayMode = 0755;
  mode_t directoryMode = 0700;
  const char* deniedCall = nullptr;  // a system call that fails for ostrel-host
  int deniedWith = 0;
};

TEST(HostCheck, PassesInPlaceAndNamesEachBrokenPrecondition) {
  // Either mechanism is enough to confine the relay, so the test is skipped when both are absent.
  if (sandbox::landlockAbi() < sandbox::kLandlockNetworkAbi &&
      !sandbox::supervisedConnectAvailable()) {
    GTEST_SKIP() << "the kernel has neither Landlock's port rules (ABI 4) nor seccomp user "
                    "notification with ADDFD: the relay cannot be confined here";
  }
  // A process without a filter gets 0 here; a negative result means the kernel was built without
  // seccomp.
  if (prctl(PR_GET_SECCOMP, 0, 0, 0, 0) < 0) GTEST_SKIP() << "the kernel has no seccomp";
  const std::string yama = contents("/proc/sys/kernel/yama/ptrace_scope");
  // The emptiness test comes first because a kernel without Yama leaves no digit to look at. Under
  // 0 and 1 a parent may still trace its own child, so the test goes on.
  if (!yama.empty() && yama[0] >= '2')
    GTEST_SKIP() << "Yama forbids ptrace between parent and child here";
  ScratchDir keys;
  const Pki& pki = testPki();
  ASSERT_TRUE(written(keys.path + "/service.pem", pki.service.certificate));
  ASSERT_TRUE(written(keys.path + "/service.key", pki.service.key));
  ASSERT_TRUE(written(keys.path + "/outsider.pem", pki.outsider.certificate));
  ASSERT_TRUE(written(keys.path + "/outsider.key", pki.outsider.key));
  ASSERT_TRUE(written(keys.path + "/other.pem", pki.otherName.certificate));
  ASSERT_TRUE(written(keys.path + "/other.key", pki.otherName.key));

  // 127.0.0.1: the service; .2 names .3, where nothing listens; .5 names .4, a server
  // whose certificate comes from another root; .6 names .7, one for another name.
  std::vector<std::pair<Launch, Running>> fixtures;
  for (const Launch& launch :
       {nameserver("127.0.0.1", "127.0.0.1"), nameserver("127.0.0.2", "127.0.0.3"),
        nameserver("127.0.0.5", "127.0.0.4"), nameserver("127.0.0.6", "127.0.0.7"),
        service("127.0.0.1", keys.path, "service"), service("127.0.0.4", keys.path, "outsider"),
        service("127.0.0.7", keys.path, "other")}) {
    // The Launch is kept beside its process because finished() needs both at the end.
    fixtures.emplace_back(launch, readyFixture(launch));
  }

  Deployment signedRelay(binPath("ostrel-tavrin"));
  Deployment plainRelay(OSTREL_PLAIN_RELAY);
  Deployment noRelay("");

  const Case cases[] = {
      {.name = "everything in place", .failing = {}},
      // The connect supervisor holds the ports instead.
      {.name = "no Landlock",
       .failing = {},
       .deniedCall = "landlock_create_ruleset",
       .deniedWith = ENOSYS},
      {.name = "no seccomp filters",
       .failing = {"seccomp"},
       .deniedCall = "seccomp",
       .deniedWith = ENOSYS},
      {.name = "ptrace refused",
       .failing = {"ptrace"},
       .deniedCall = "ptrace",
       .deniedWith = EPERM},
      {.name = "no relay beside the broker",
       .failing = {"relay", "modes"},
       .relay = Relay::kMissing},
      {.name = "relay not signed", .failing = {"relay"}, .relay = Relay::kPlain},
      {.name = "relay writable by its group", .failing = {"modes"}, .relayMode = 0775},
      {.name = "broker's directory writable by all", .failing = {"modes"}, .directoryMode = 0777},
      {.name = "no CA bundle", .failing = {"ca bundle", "tls"}, .bundle = Bundle::kRemoved},
      {.name = "CA bundle without a certificate",
       .failing = {"ca bundle", "tls"},
       .bundle = Bundle::kNoCertificate},
      {.name = "no resolver configuration",
       .failing = {"resolver", "dns", "tcp", "tls"},
       .resolver = nullptr},
      {.name = "only host names as nameservers",
       .failing = {"resolver", "dns", "tcp", "tls"},
       .resolver = "nameserver localhost\n"},
      {.name = "nameserver not listening",
       .failing = {"dns", "tcp", "tls"},
       .resolver = "nameserver 127.0.0.9\n"},
      {.name = "service port closed",
       .failing = {"tcp", "tls"},
       .resolver = "nameserver 127.0.0.2\n"},
      {.name = "certificate from another root",
       .failing = {"tls"},
       .resolver = "nameserver 127.0.0.5\n"},
      {.name = "certificate for another name",
       .failing = {"tls"},
       .resolver = "nameserver 127.0.0.6\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.resolver != nullptr) {
      ASSERT_TRUE(placed("/etc/resolv.conf", c.resolver));
    } else {
      ASSERT_TRUE(removed("/etc/resolv.conf"));
    }
    if (c.bundle == Bundle::kRemoved) {
      ASSERT_TRUE(removed(config::kCaBundle));
    } else {
      // The text without a certificate leaves a file that exists and can be read, a different
      // fault from a removed one, though the same two checks fail.
      ASSERT_TRUE(placed(config::kCaBundle,
                         c.bundle == Bundle::kTestRoot ? pki.root : "not a certificate\n"));
    }
    const Deployment& deployment = c.relay == Relay::kSigned  ? signedRelay
                                   : c.relay == Relay::kPlain ? plainRelay
                                                              : noRelay;
    // Set on signedRelay in every row, even when another deployment is run, so 0775 or 0777 from
    // one row is back to 0755 and 0700 in the next.
    ASSERT_EQ(chmod(signedRelay.relay.c_str(), c.relayMode), 0);
    ASSERT_EQ(chmod(signedRelay.dir.path.c_str(), c.directoryMode), 0);

    Launch check;
    check.program = binPath("ostrel-host");
    check.args = {"--broker", deployment.broker, "--check"};
    if (c.deniedCall != nullptr) {
      // With ptrace and EPERM (1) the command becomes: OSTREL_DENIED ptrace 1 .../ostrel-host
      // --broker ... --check. This must come before the assignment below, which overwrites the
      // program path copied here.
      check.args.insert(check.args.begin(),
                        {c.deniedCall, std::to_string(c.deniedWith), check.program});
      check.program = OSTREL_DENIED;
    }
    const Outcome outcome = run(check);
    const auto found = verdicts(outcome.out);
    for (const std::string& name : kChecks) {
      // "(missing)" equals neither verdict, so a check that printed no line fails the test
      // whichever verdict the row expects.
      EXPECT_EQ(found.count(name) ? found.at(name) : "(missing)",
                c.failing.count(name) ? "FAIL" : "ok")
          << name << "\n"
          << outcome.out << outcome.err;
    }
    EXPECT_TRUE(outcome.exited);
    // The status is 1 however many checks fail, and 0 just for rows that expect no failure.
    EXPECT_EQ(outcome.status, c.failing.empty() ? 0 : 1);
  }

  for (auto& [launch, running] : fixtures) {
    kill(running.pid, SIGTERM);
    finished(running, launch, 10000);
  }
}

}  // namespace
}  // namespace ostrel::test

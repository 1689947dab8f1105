// `ostrel-host --check` hands over to ostrel-check in the broker's directory: the right
// program, with the broker and the request as given, its output, input and status its own;
// and when there is none to run, one line and status 72. ostrel-check's own command line
// is strict. A stand-in check that reports what it was given shows the hand-over.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "ostrel/config.h"
#include "tests/broker/helpers.h"
#include "tests/support/process.h"

namespace ostrel::test {
namespace {

constexpr int kNoCheck = 72;

// Prints how it was called and the first line of its input, then exits 7.
const char kStandInCheck[] =
    "#!/bin/sh\n"
    "printf 'program: %s\\n' \"$0\"\n"
    "for arg in \"$@\"; do printf 'arg: %s\\n' \"$arg\"; done\n"
    "IFS= read -r line; printf 'input: %s\\n' \"$line\"\n"
    "exit 7\n";

// Every directory along `path`, which may pass through "..".
bool directoriesMade(const std::string& path) {
  // The search starts at 1 so that the leading slash gives no empty prefix. "/t/bin/../lib" makes
  // "/t", "/t/bin", "/t/bin/.." and "/t/bin/../lib" in turn; going from the left matters, because
  // ".." resolves only once "bin" exists.
  for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string prefix = path.substr(0, slash);
    // EEXIST is expected for the directories already there and for a prefix ending in "..".
    if (mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) return false;
    // No slash left means that `prefix` was the whole path, so the last directory has just been
    // made.
    if (slash == std::string::npos) return true;
  }
}

std::string called(const std::string& program, const std::vector<std::string>& args) {
  std::string lines = "program: " + program + "\n";
  for (const std::string& arg : args)
    lines += "arg: " + arg + "\n";
  return lines + "input: from the host\n";
}

TEST(CheckProgram, HostRunsTheCheckBesideTheBroker) {
  // tree/bin/ostrel-host and tree/<broker dir>/{ostrel-starter, ostrel-check}, as installed;
  // elsewhere a symbolic link to that broker, and a directory with a broker but no check.
  ScratchDir tree;
  const std::string hostDir = tree.path + "/bin";
  const std::string brokerDir = hostDir + "/" + std::string(config::kBrokerFromHost);
  ASSERT_TRUE(directoriesMade(brokerDir));
  ASSERT_TRUE(directoriesMade(hostDir));
  // A copy inside the tree, because with no --broker the host finds the broker relative to its own
  // place.
  ASSERT_TRUE(copied(binPath("ostrel-host"), hostDir + "/ostrel-host"));
  // This broker exits 0, so running it in place of the check would show as a wrong status and
  // missing output.
  ASSERT_TRUE(written(brokerDir + "/ostrel-starter", "#!/bin/sh\nexit 0\n", 0755));
  ASSERT_TRUE(written(brokerDir + "/ostrel-check", kStandInCheck, 0755));
  // `brokerDir` may contain "..", while the check is expected to be run by its resolved path. The
  // directory has to exist before realpath can resolve it.
  char resolved[PATH_MAX];
  ASSERT_NE(realpath(brokerDir.c_str(), resolved), nullptr);
  const std::string check = std::string(resolved) + "/ostrel-check";
  // Left unresolved on purpose of comparison: the check must receive the broker's path as the host
  // formed or was given it, not the resolved one.
  const std::string broker = brokerDir + "/ostrel-starter";

  ScratchDir elsewhere;
  const std::string link = elsewhere.path + "/starter";
  // The link's own directory holds no ostrel-check, so this case passes only if the host follows
  // the link to find the check, and still hands over the link's name.
  ASSERT_EQ(symlink(broker.c_str(), link.c_str()), 0);
  const std::string noCheck = elsewhere.path + "/ostrel-starter";
  ASSERT_TRUE(written(noCheck, "#!/bin/sh\nexit 0\n", 0755));
  ScratchDir unrunnable;
  const std::string unrunnableBroker = unrunnable.path + "/ostrel-starter";
  ASSERT_TRUE(written(unrunnableBroker, "#!/bin/sh\nexit 0\n", 0755));
  // Present but without execute permission, which must be reported as "Permission denied" and not
  // as a missing file.
  ASSERT_TRUE(written(unrunnable.path + "/ostrel-check", kStandInCheck, 0644));

  const struct {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out, err;  // exactly
  } cases[] = {
      {"the installed broker's", {"--check"}, 7, called(check, {"--broker", broker}), ""},
      {"the named broker's, with the request as given",
       {"--broker", broker, "--check", "--request", "-"},
       7,
       called(check, {"--broker", broker, "--request", "-"}),
       ""},
      {"options in any order",
       {"--request", "request.bin", "--check", "--broker", broker},
       7,
       called(check, {"--broker", broker, "--request", "request.bin"}),
       ""},
      {"beside the file a symbolic link leads to, the link named to the check",
       {"--broker", link, "--check"},
       7,
       called(check, {"--broker", link}),
       ""},
      {"none beside the broker",
       {"--broker", noCheck, "--check"},
       kNoCheck,
       "",
       "ostrel-host: cannot run the check program " + elsewhere.path +
           "/ostrel-check: No such file or directory\n"},
      {"no broker, and no check in the directory named",
       {"--broker", elsewhere.path + "/none/ostrel-starter", "--check"},
       kNoCheck,
       "",
       "ostrel-host: cannot run the check program " + elsewhere.path +
           "/none/ostrel-check: No such file or directory\n"},
      {"one that may not be executed",
       {"--broker", unrunnableBroker, "--check"},
       kNoCheck,
       "",
       "ostrel-host: cannot run the check program " + unrunnable.path +
           "/ostrel-check: Permission denied\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Launch launch;
    launch.program = hostDir + "/ostrel-host";
    launch.args = c.args;
    // The check, not the host, has to read this line: it comes back in the "input:" line of the
    // expected output.
    launch.input = {"from the host\n"};
    const Outcome outcome = run(launch);
    EXPECT_TRUE(outcome.exited);
    EXPECT_EQ(outcome.status, c.status);
    // Compared whole, so the host may add nothing of its own to the output of a check that ran.
    EXPECT_EQ(outcome.out, c.out);
    EXPECT_EQ(outcome.err, c.err);
  }
}

// Two kinds of failure: 64 for a wrong command line, with the usage text after the message, and 66
// for a request that cannot be read, without it. The "--check" row also shows that an unknown
// argument is reported ahead of the missing --broker.
TEST(CheckProgram, TakesAStrictCommandLine) {
  ScratchDir scratch;
  const std::string oversized = scratch.path + "/oversized";
  // 65537 bytes, one more than the 64 KiB allowed.
  ASSERT_TRUE(written(oversized, std::string(64 * 1024 + 1, 'r')));
  const std::string usage = "usage: ostrel-check --broker PATH [--request FILE | -]\n";
  const struct {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string err;  // exactly
  } cases[] = {
      {"nothing", {}, 64, "ostrel-check: --broker is required\n" + usage},
      {"a request alone", {"--request", "-"}, 64, "ostrel-check: --broker is required\n" + usage},
      {"--broker without its path",
       {"--broker"},
       64,
       "ostrel-check: --broker needs a value\n" + usage},
      {"an empty broker", {"--broker", ""}, 64, "ostrel-check: --broker needs a value\n" + usage},
      {"--request without its file",
       {"--broker", "b", "--request"},
       64,
       "ostrel-check: --request needs a value\n" + usage},
      {"two brokers",
       {"--broker", "a", "--broker", "b"},
       64,
       "ostrel-check: --broker given twice\n" + usage},
      {"an operand", {"--broker", "b", "x"}, 64, "ostrel-check: unknown argument x\n" + usage},
      {"ostrel-host's option", {"--check"}, 64, "ostrel-check: unknown argument --check\n" + usage},
      {"a missing request",
       {"--broker", "b", "--request", scratch.path + "/absent"},
       66,
       "ostrel-check: cannot read the request from " + scratch.path +
           "/absent: missing, unreadable or over 64 KiB\n"},
      {"a request over 64 KiB",
       {"--request", oversized, "--broker", "b"},
       66,
       "ostrel-check: cannot read the request from " + oversized +
           ": missing, unreadable or over 64 KiB\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Launch launch;
    // The built program itself, not the script that stands in for it in the test above.
    launch.program = binPath("ostrel-check");
    launch.args = c.args;
    const Outcome outcome = run(launch);
    EXPECT_TRUE(outcome.exited);
    EXPECT_EQ(outcome.status, c.status);
    // Every case here fails, and the complaint belongs on standard error alone.
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, c.err);
  }
}

}  // namespace
}  // namespace ostrel::test

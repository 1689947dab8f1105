// ostrel-host as a command: the relay's words and status passed through, its own statuses
// for everything else, and the usual manners: --help, --version, usage errors named.
#include <gtest/gtest.h>
#include <string>

#include "ostrel/config.h"
#include "tests/broker/helpers.h"
#include "tests/support/process.h"

namespace ostrel::test {
namespace {

// Runs ostrel-host once for each table row, in a new process, and compares its exit status and
// parts of its two output streams with what the row expects. The request files and both
// deployments are made once, before the table, because the rows' arguments carry their paths. Rows
// that reach a relay expect the status its request asked for, such as 65 from "exit 65"; the
// failure rows expect 64, 66, 70 or 71.
TEST(HostTool, PassesTheRelayThroughAndNamesItsOwnFailures) {
  Deployment signedRelay(OSTREL_SIGNED_PROBE);
  Deployment unsignedRelay(OSTREL_PLAIN_PROBE);
  ScratchDir scratch;
  // The slash lets rows append a bare name. Nothing creates "none" here, which the missing broker
  // and missing request rows depend on.
  const std::string orders = scratch.path + "/";
  ASSERT_TRUE(written(orders + "exit", "exit 65\n"));
  ASSERT_TRUE(written(orders + "report", "report\n"));
  // The leading newline makes the match start at a line's beginning and needs some output before
  // it; the three lines must then follow one another exactly.
  const std::string identifiers = "\nservice host: " + std::string(config::kServiceHost) +
                                  "\nteam: " + std::string(config::kTeamIdentifier) +
                                  "\nrelay: " + std::string(config::kRelayIdentifier) + "\n";
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string input;  // on standard input
    int status;
    // Empty matches any output, since find("") returns 0.
    std::string out;  // a part of standard output
    std::string err;  // a part of standard error
  } cases[] = {
      {"relay status", {"--broker", signedRelay.broker, orders + "exit"}, "", 65, "", ""},
      {"relay output",
       {"--broker", signedRelay.broker, orders + "report"},
       "",
       0,
       "fds: 0 1 2\n",
       "eof\n"},
      {"request on standard input", {"--broker", signedRelay.broker, "-"}, "exit 3\n", 3, "", ""},
      {"launch refused",
       {"--broker", unsignedRelay.broker, orders + "exit"},
       "",
       70,
       "",
       "started no relay"},
      {"no broker",
       {"--broker", scratch.path + "/none", orders + "exit"},
       "",
       71,
       "",
       "cannot start the broker"},
      {"no request file", {"--broker", signedRelay.broker, orders + "none"}, "", 66, "", "request"},
      {"a file named like an option, after --",
       {"--broker", signedRelay.broker, "--", "--help"},
       "",
       66,
       "",
       "--help"},
      {"two request files",
       {"--broker", signedRelay.broker, "a", "b"},
       "",
       64,
       "",
       "more than one request file\nusage"},
      {"--broker without its path",
       {orders + "exit", "--broker"},
       "",
       64,
       "",
       "--broker needs a path"},
      {"--broker with an empty path",
       {"--broker", "", orders + "exit"},
       "",
       64,
       "",
       "--broker needs a path"},
      {"an empty request file name", {""}, "", 64, "", "the request file name is empty"},
      {"an unknown option", {"--verbose"}, "", 64, "", "unknown option --verbose"},
      {"help", {"--help"}, "", 0, "usage: ostrel-host [--broker PATH | --unix-socket PATH]", ""},
      {"help among other words",
       {"--broker", signedRelay.broker, "--help", "x"},
       "",
       0,
       "usage: ostrel-host",
       ""},
      {"version", {"--version"}, "", 0, identifiers, ""},
  };
  for (const auto& c : cases) {
    // The EXPECT checks below don't stop the loop, so the trace tells which row failed.
    SCOPED_TRACE(c.name);
    Launch launch;
    launch.program = binPath("ostrel-host");
    launch.args = c.args;
    if (!c.input.empty()) launch.input = {c.input};
    const Outcome outcome = run(launch);
    EXPECT_TRUE(outcome.exited);
    EXPECT_EQ(outcome.status, c.status) << outcome.err;
    EXPECT_NE(outcome.out.find(c.out), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.err.find(c.err), std::string::npos) << outcome.err;
    // An empty err passes the search above whatever was printed, so success has to be checked for
    // silence separately. "relay output" is exempt because it expects "eof" there; for "exit 65",
    // unexpected error text goes unchecked.
    if (c.status == 0 && c.err.empty()) {
      EXPECT_EQ(outcome.err, "");
    }
  }
}

}  // namespace
}  // namespace ostrel::test

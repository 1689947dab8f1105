// The four platform calls as the broker makes them: the relay requirement compiled against
// the build's development anchor (the broker's own unless an operator identity is
// configured), checked on files and on stopped processes signed with the development identity.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <functional>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "broker/relay_requirement.h"
#include "platform/codesign/codesign.h"
#include "tests/fixtures/codesign/pki.h"

namespace {

namespace fixture = ostrel::test::codesign;
namespace codesign = ostrel::codesign;

// Lets unique_ptr give a requirement back through the library's own release function instead of
// delete.
struct RequirementFree {
  void operator()(codesign::Requirement* requirement) const { codesign::released(requirement); }
};

// The pointer is null when the text does not compile, so each test asserts on it before
// dereferencing.
std::unique_ptr<codesign::Requirement, RequirementFree> relayRequirement() {
  return std::unique_ptr<codesign::Requirement, RequirementFree>(
      codesign::compiledRequirement(ostrel::relayRequirement()));
}

// Waits at most five seconds for a state change of `pid`.
bool waited(pid_t pid, int& status) {
  // Polls with WNOHANG, 5000 times a millisecond apart, so that a child that never changes state
  // fails a test instead of hanging it.
  for (int i = 0; i < 5000; ++i) {
    const pid_t got = waitpid(pid, &status, WNOHANG);
    if (got == pid) return true;
    // A result of 0 means nothing has happened yet and an interrupted call is tried again; any
    // other error, such as no such child, will not go away by waiting.
    if (got < 0 && errno != EINTR) return false;
    usleep(1000);
  }
  return false;
}

// Forks and executes `path` traced: the child stops right after exec, before running an
// instruction of the program. The child's pid, or -1.
pid_t stoppedAfterExec(const std::string& path) {
  const pid_t pid = fork();
  if (pid == 0) {
    // Makes the kernel stop this process with SIGTRAP once execve has succeeded, which is the stop
    // the parent waits for.
    ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    char* const argv[] = {const_cast<char*>(path.c_str()), nullptr};
    // An empty environment, so that no loader variable of the test run reaches the program.
    char* const envp[] = {nullptr};
    execve(path.c_str(), argv, envp);
    // Reached only when execve failed. _exit skips the exit handlers and stdio buffers copied from
    // the parent, which then sees an exit instead of a stop and returns -1.
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || !waited(pid, status)) return -1;
  return WIFSTOPPED(status) && WSTOPSIG(status) == SIGTRAP ? pid : -1;
}

void killed(pid_t pid) {
  // SIGKILL also ends a process that is held in a trace stop; the wait after it reaps the child so
  // that no zombie stays behind.
  kill(pid, SIGKILL);
  int status = 0;
  waited(pid, status);
}

// Returns the target path so that a copy can be made and named in one expression. A failed write
// is reported but does not end the calling test.
std::string copied(const std::string& from, const std::string& to) {
  EXPECT_TRUE(fixture::written(to, fixture::bytesOf(from))) << to;
  return to;
}

TEST(FileSatisfies, TheRelayRequirementOnFiles) {
  const auto requirement = relayRequirement();
  ASSERT_NE(requirement, nullptr);
  // A missing file is refused too, so the rows that expect false would prove nothing if their
  // inputs had not been built.
  for (const std::string& path : {std::string(OSTREL_UNSIGNED_RELAY), fixture::probePath(),
                                  fixture::otherIdentifierProbePath()})
    ASSERT_EQ(access(path.c_str(), R_OK), 0) << path;
  fixture::TemporaryDirectory directory;
  const std::string link = directory.path + "/link";
  ASSERT_EQ(symlink(OSTREL_SIGNED_RELAY, link.c_str()), 0);
  // The rows that expect false fail for different reasons: no signature, another identifier, no
  // file at all, or something that is not a regular file. /proc/self/exe leads to the test program
  // itself, which is not the relay.
  const struct {
    std::string path;
    bool satisfies;
  } cases[] = {
      {OSTREL_SIGNED_RELAY, true},
      {fixture::signedProbePath(), true},
      {link, true},  // followed, as exec follows it
      {OSTREL_UNSIGNED_RELAY, false},
      {fixture::probePath(), false},
      {fixture::otherIdentifierProbePath(), false},
      {directory.path + "/missing", false},
      {directory.path, false},
      {"/dev/null", false},
      {"/proc/self/exe", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(codesign::fileSatisfies(c.path.c_str(), *requirement), c.satisfies) << c.path;
  EXPECT_FALSE(codesign::fileSatisfies(nullptr, *requirement));
}

// Files signed here with the build's own development identity, as broker tests make them.
TEST(FileSatisfies, FixtureSignedFilesUnderTheBuildRoot) {
  const auto build = fixture::buildDevelopmentPki();
  if (!build) GTEST_SKIP() << "this build signs with an operator identity: no development keys";
  const auto requirement = relayRequirement();
  ASSERT_NE(requirement, nullptr);
  const std::string team(ostrel::config::kTeamIdentifier),
      identifier(ostrel::config::kRelayIdentifier);
  const auto code = fixture::bytesOf(fixture::probePath());
  // Issued by the build's own intermediate, so the chain is in order and only the clause on the
  // leaf's organisational unit can refuse it.
  const auto otherTeam = fixture::issued(fixture::leafOptions("OTHERTEAM1"), &build->intermediate);
  // The same team and root name over different keys: the anchor has to match as a certificate, not
  // by its name.
  const auto sameNames = fixture::developerPki(team, "ostrel development root");
  const struct {
    const char* name;
    std::vector<std::uint8_t> file;
    bool satisfies;
  } cases[] = {
      {"the build's leaf",
       fixture::signedBytes(code, identifier, build->leaf, {&build->intermediate}), true},
      {"another team under the build's root",
       fixture::signedBytes(code, identifier, otherTeam, {&build->intermediate}), false},
      {"a root with the same names",
       fixture::signedBytes(code, identifier, sameNames.leaf, {&sameNames.intermediate}), false},
  };
  fixture::TemporaryDirectory directory;
  for (const auto& c : cases) {
    const std::string path = directory.path + "/ostrel-tavrin";
    ASSERT_TRUE(fixture::written(path, c.file)) << c.name;
    EXPECT_EQ(codesign::fileSatisfies(path.c_str(), *requirement), c.satisfies) << c.name;
  }
}

// The dynamic check judges the image the process executed, whatever its path holds later.
TEST(ProcessSatisfies, JudgesTheExecutedImageOfAStoppedProcess) {
  const auto requirement = relayRequirement();
  ASSERT_NE(requirement, nullptr);
  const struct {
    const char* name;
    std::string executed;
    // Runs while the process is stopped, between its exec and the check. It returns void because
    // ASSERT_EQ needs that; a failed assertion inside leaves only the lambda, not the test.
    std::function<void(const std::string& path)> afterExec;
    bool satisfies;
  } cases[] = {
      {"signed", fixture::signedProbePath(), [](const std::string&) {}, true},
      {"signed, renamed after exec", fixture::signedProbePath(),
       [](const std::string& path) {
         ASSERT_EQ(rename(path.c_str(), (path + ".moved").c_str()), 0);
       },
       true},
      {"signed, replaced by an unsigned file after exec", fixture::signedProbePath(),
       [](const std::string& path) {
         // Written under a second name and then renamed over the first, so that the path gets a
         // new file while the executed one stays as it was. Writing to the path itself would touch
         // the very file the process is running.
         copied(fixture::probePath(), path + ".new");
         ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
       },
       true},
      {"signed, unlinked after exec", fixture::signedProbePath(),
       [](const std::string& path) { ASSERT_EQ(unlink(path.c_str()), 0); }, true},
      {"unsigned, replaced by a signed file after exec", fixture::probePath(),
       [](const std::string& path) {
         // The reverse case: a check that looked up the path again would find a signed file here
         // and accept an unsigned process.
         copied(fixture::signedProbePath(), path + ".new");
         ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
       },
       false},
      {"signed with another identifier", fixture::otherIdentifierProbePath(),
       [](const std::string&) {}, false},
      {"the signed relay", OSTREL_SIGNED_RELAY, [](const std::string&) {}, true},
  };
  for (const auto& c : cases) {
    // A new directory for each row, since the step after exec may rename, replace or remove the
    // file.
    fixture::TemporaryDirectory directory;
    const std::string path = copied(c.executed, directory.path + "/ostrel-tavrin");
    const pid_t pid = stoppedAfterExec(path);
    ASSERT_GT(pid, 0) << c.name;
    c.afterExec(path);
    // An expectation, not an assertion, so that a wrong verdict still goes on to kill the stopped
    // child.
    EXPECT_EQ(codesign::processSatisfies(pid, *requirement), c.satisfies) << c.name;
    killed(pid);
  }
}

TEST(ProcessSatisfies, RefusesProcessesThatAreNotTheRelay) {
  const auto requirement = relayRequirement();
  ASSERT_NE(requirement, nullptr);
  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  int status = 0;
  // Reaps the child, so that its process id no longer names even a zombie when the loop uses it.
  ASSERT_TRUE(waited(gone, status));
  // Besides init, the test itself and the reaped child, these are numbers that name no single
  // process: 0 and -1 mean groups or everything to calls such as kill, and 0x7fffffff lies above
  // the kernel's highest process id.
  for (const pid_t pid : {pid_t{1}, getpid(), gone, pid_t{0}, pid_t{-1}, pid_t{0x7fffffff}})
    EXPECT_FALSE(codesign::processSatisfies(pid, *requirement)) << pid;
}

}  // namespace

namespace {

// Checks one accepted and one refused file after preparing twice, so that preparation can neither
// stand in for a check nor break one.
TEST(PreparedOnce, LeavesEveryCheckInFull) {
  ASSERT_TRUE(codesign::prepared());
  ASSERT_TRUE(codesign::prepared());  // a second call changes nothing
  const auto requirement = relayRequirement();
  ASSERT_TRUE(requirement);
  EXPECT_TRUE(codesign::fileSatisfies(OSTREL_SIGNED_RELAY, *requirement));
  EXPECT_FALSE(codesign::fileSatisfies(OSTREL_UNSIGNED_RELAY, *requirement));
}

}  // namespace

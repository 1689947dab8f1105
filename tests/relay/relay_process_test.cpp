// The relay as its starter sees it: input, status line, exit status, standard output.
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ostrel/config.h"
#include "relay/records.h"
#include "tests/fixtures/dns/dns_server.h"
#include "tests/support/namespace.h"
#include "tests/support/process.h"

namespace ostrel::test {
namespace {

constexpr std::size_t kShort = tavrin::kShortRequest;
constexpr std::size_t kLong = tavrin::kLongRequest;

constexpr char kRefused[] = "ostrel-tavrin: request refused\n";
constexpr char kNotConfined[] = "ostrel-tavrin: not confined, no answer\n";
constexpr char kNoAnswer[] = "ostrel-tavrin: no answer\n";

std::string record(std::size_t size, char first, char second) {
  std::string bytes(size, 'x');
  if (size > 0) bytes[0] = first;
  if (size > 1) bytes[1] = second;
  return bytes;
}

Launch relay(std::vector<std::string> input) {
  Launch launch;
  launch.program = OSTREL_RELAY_PATH;
  launch.input = std::move(input);
  return launch;
}

// An unlinked regular file. As standard input it shows, by its offset afterwards, how much
// was read.
struct ScratchFile {
  explicit ScratchFile(const std::string& contents) {
    char name[] = "/tmp/ostrel-input-XXXXXX";
    fd = UniqueFd(mkstemp(name));
    unlink(name);
    EXPECT_EQ(write(fd.get(), contents.data(), contents.size()), ssize_t(contents.size()));
    lseek(fd.get(), 0, SEEK_SET);
  }
  off_t consumed() const { return lseek(fd.get(), 0, SEEK_CUR); }
  UniqueFd fd;
};

class RelayProcess : public ::testing::Test {
 protected:
  // No nameservers and no CA bundle: a valid request gets as far as "no answer".
  void SetUp() override { ASSERT_TRUE(placed("/etc/resolv.conf", "")); }
};

struct RequestCase {
  const char* name;
  std::string input;
  const char* line;
  int status;
};

TEST_F(RelayProcess, ValidatesTheRequestRecordBeforeAnythingElse) {
  const RequestCase cases[] = {
      {"empty", "", kRefused, 65},
      {"short C", record(kShort, 1, 'C'), kNoAnswer, 69},
      {"short F", record(kShort, 1, 'F'), kNoAnswer, 69},
      {"long K", record(kLong, 1, 'K'), kNoAnswer, 69},
      {"long M", record(kLong, 1, 'M'), kNoAnswer, 69},
      {"short with a long-record letter", record(kShort, 1, 'K'), kRefused, 65},
      {"long with a short-record letter", record(kLong, 1, 'C'), kRefused, 65},
      {"lower-case letter", record(kShort, 1, 'f'), kRefused, 65},
      {"first byte 2", record(kShort, 2, 'F'), kRefused, 65},
      {"first byte 0", record(kLong, 0, 'M'), kRefused, 65},
      {"one byte short of short", record(kShort - 1, 1, 'F'), kRefused, 65},
      {"one byte beyond short", record(kShort + 1, 1, 'F'), kRefused, 65},
      {"one byte short of long", record(kLong - 1, 1, 'M'), kRefused, 65},
      {"one byte beyond long", record(kLong + 1, 1, 'M'), kRefused, 65},
      {"one byte", std::string(1, '\x01'), kRefused, 65},
      {"long input", record(70000, 1, 'M'), kRefused, 65},
  };
  for (const RequestCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = run(relay({c.input}));
    EXPECT_TRUE(outcome.exited);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.err, c.line);
    EXPECT_EQ(outcome.out, "");
  }
}

TEST_F(RelayProcess, ReadsOneByteBeyondTheLongRecordAndLeavesTheRestUnread) {
  ScratchFile input(record(1000, 1, 'M'));
  Launch launch = relay({});
  launch.stdinFrom = input.fd.get();
  const Outcome outcome = run(launch);
  EXPECT_EQ(outcome.status, 65);
  EXPECT_EQ(outcome.err, kRefused);
  EXPECT_EQ(input.consumed(), off_t(kLong + 1));
}

TEST_F(RelayProcess, AssemblesARecordFromManySmallWrites) {
  const std::string whole = record(kShort, 1, 'F');
  std::vector<std::string> pieces;
  for (char byte : whole)
    pieces.emplace_back(1, byte);
  Launch launch = relay(pieces);
  launch.pauseBetweenChunksMs = 1;
  const Outcome outcome = run(launch);
  EXPECT_EQ(outcome.status, 69);
  EXPECT_EQ(outcome.err, kNoAnswer);
}

// Standard output and error as regular files meet the relay's zero file-size limit: each
// write fails, and the exit status still tells the outcome.
struct FileOutcome {
  bool exited = false;
  int status = -1;
  int signal = 0;
  off_t outSize = -1, errSize = -1;
};

FileOutcome runWithFiles(const std::string& input) {
  ScratchFile in(input), out(""), err("");
  const pid_t pid = fork();
  if (pid == 0) {
    if (dup2(in.fd.get(), 0) != 0 || dup2(out.fd.get(), 1) != 1 || dup2(err.fd.get(), 2) != 2) {
      _exit(127);
    }
    closefrom(3);
    signal(SIGXFSZ, SIG_DFL);  // as a starter leaves it: the relay must see to it itself
    char program[] = OSTREL_RELAY_PATH;
    char* const argv[] = {program, nullptr};
    char* const envp[] = {nullptr};
    execve(program, argv, envp);
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return {};
  struct stat outStat {
  }, errStat{};
  fstat(out.fd.get(), &outStat);
  fstat(err.fd.get(), &errStat);
  return {WIFEXITED(status), WIFEXITED(status) ? WEXITSTATUS(status) : -1,
          WIFSIGNALED(status) ? WTERMSIG(status) : 0, outStat.st_size, errStat.st_size};
}

TEST_F(RelayProcess, EndsWithItsStatusWhenItsOutputsAreRegularFiles) {
  const struct {
    const char* what;
    std::string input;
    int status;
  } cases[] = {
      {"refused request", record(kShort + 1, 1, 'F'), 65},
      {"valid request, no nameserver", record(kShort, 1, 'F'), 69},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const FileOutcome outcome = runWithFiles(c.input);
    EXPECT_TRUE(outcome.exited) << "signal " << outcome.signal;
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.outSize, 0);
    EXPECT_EQ(outcome.errSize, 0);
  }
}

TEST_F(RelayProcess, ArgumentsHaveNoEffect) {
  Launch launch = relay({record(kShort, 1, 'F')});
  launch.args = {"--help", "-v", "anything"};
  const Outcome outcome = run(launch);
  EXPECT_EQ(outcome.status, 69);
  EXPECT_EQ(outcome.err, kNoAnswer);
}

TEST_F(RelayProcess, RefusesAnyEnvironmentWithoutReadingInput) {
  for (const char* entry : {"PATH=/bin", "", "OSTREL=1"}) {
    SCOPED_TRACE(entry);
    ScratchFile input(record(kShort, 1, 'F'));
    Launch launch = relay({});
    launch.environment = {entry};
    launch.stdinFrom = input.fd.get();
    const Outcome outcome = run(launch);
    EXPECT_EQ(outcome.status, 69);
    EXPECT_EQ(outcome.err, kNotConfined);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(input.consumed(), 0);
  }
}

TEST_F(RelayProcess, RequiresTheThreeStandardStreams) {
  Launch noOutput = relay({record(kShort, 1, 'F')});
  noOutput.closeStdout = true;
  Outcome outcome = run(noOutput);
  EXPECT_EQ(outcome.status, 69);
  EXPECT_EQ(outcome.err, kNotConfined);

  Launch noError = relay({record(kShort, 1, 'F')});
  noError.closeStderr = true;
  outcome = run(noError);
  EXPECT_EQ(outcome.status, 69);
  EXPECT_EQ(outcome.out, "");

  Launch noInput = relay({});
  noInput.closeStdin = true;
  outcome = run(noInput);
  EXPECT_EQ(outcome.status, 69);
  EXPECT_EQ(outcome.err, kNotConfined);
}

TEST_F(RelayProcess, ClosesInheritedDescriptorsBeforeReadingInput) {
  Launch launch = relay({});
  launch.inherited = {5, 9, 200};
  launch.keepInputOpen = true;
  Running running = started(launch);
  EXPECT_TRUE(blockedReadingInput(running.pid));
  EXPECT_EQ(openDescriptors(running.pid), (std::vector<int>{0, 1, 2}));
  running.in.reset();
  const Outcome outcome = finished(running, launch);
  EXPECT_EQ(outcome.status, 65);
  EXPECT_EQ(outcome.err, kRefused);
}

// Without a CA bundle there is no TLS context, and the run ends before any nameserver is
// asked: resolving first would reveal the service name for an exchange that cannot happen.
TEST_F(RelayProcess, NoTlsContextMeansNoAnswerWithoutAskingANameserver) {
  ASSERT_TRUE(placed("/etc/resolv.conf", "nameserver 127.0.0.1\n"));
  ASSERT_TRUE(removed(ostrel::config::kCaBundle));
  ScriptedDnsServer nameserver("127.0.0.1", 53, answering(config::kServiceHost, {"127.0.0.1"}));
  ASSERT_TRUE(nameserver.listening());
  const Outcome outcome = run(relay({record(kShort, 1, 'F')}));
  EXPECT_EQ(outcome.status, 69);
  EXPECT_EQ(outcome.err, kNoAnswer);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(nameserver.stopped().connections, 0);
}

TEST_F(RelayProcess, AnInvalidRequestWinsOverAMissingContextOrNameserver) {
  ASSERT_TRUE(placed("/etc/resolv.conf", "nameserver 127.0.0.1\n"));
  const Outcome invalid = run(relay({record(kShort + 1, 1, 'F')}));
  EXPECT_EQ(invalid.status, 65);
  EXPECT_EQ(invalid.err, kRefused);
}

}  // namespace
}  // namespace ostrel::test

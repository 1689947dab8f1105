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
// Shares exit status 69 with the line below it, so where a test expects 69 it takes the text to
// tell a relay that stopped at confinement from one that accepted the request and got no answer.
constexpr char kNotConfined[] = "ostrel-tavrin: not confined, no answer\n";
constexpr char kNoAnswer[] = "ostrel-tavrin: no answer\n";

// The size guards let lengths 0 and 1 work: record(1, 1, 'F') is the single byte 0x01 with no
// letter. At full size, record(kShort, 1, 'F') is 0x01, then 'F', then kShort - 2 filler bytes.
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
    // Writing left the offset at the end. Without the rewind the relay would meet end of file at
    // once, and consumed() would start from the size of the contents instead of 0.
    lseek(fd.get(), 0, SEEK_SET);
  }
  // A seek by 0 from the current position moves nothing and returns the offset. That offset
  // belongs to the open file, not to one descriptor, so reads the relay makes through its
  // duplicate show up here.
  off_t consumed() const { return lseek(fd.get(), 0, SEEK_CUR); }
  UniqueFd fd;
};

// SetUp runs before each test, so a nameserver line that one test places is emptied again before
// the next.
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
  // The letter fixes the length: C and F go with kShort, K and M with kLong, and the first byte
  // must be 1. Status 69 marks a record that passed validation, 65 one that did not.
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
  // 1000 bytes are more than the relay needs: a single byte past kLong already proves the input
  // too long, so the offset must stop at kLong + 1.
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
  // The pause keeps the one-byte writes from piling up in the pipe, where a single read could take
  // several, so the relay has to go on reading until end of input.
  launch.pauseBetweenChunksMs = 1;
  const Outcome outcome = run(launch);
  EXPECT_EQ(outcome.status, 69);
  EXPECT_EQ(outcome.err, kNoAnswer);
}

// Standard output and error as regular files, as a shell's redirections make them: the
// relay's file-size limit leaves room for exactly what it writes there.
struct FileOutcome {
  // These defaults are what a failed setup returns: not exited, status -1, which no case expects.
  bool exited = false;
  int status = -1;
  int signal = 0;
  std::string out, err;
};

// A file as a redirection leaves it: `before` already in it, open at its end for
// appending or at `position` for writing.
struct OutputFile {
  std::string before;
  bool append = false;
  // Matters only without `append`, since O_APPEND moves every write to the current end of the
  // file.
  off_t position = 0;
};

// pread leaves the offset alone and starts at byte 0 wherever the relay stopped writing. At most
// 16384 bytes come back, so a case with longer files would be compared cut short; a failed read
// gives an empty string.
std::string fileContents(int fd) {
  std::string text(16384, '\0');
  const ssize_t got = pread(fd, text.data(), text.size(), 0);
  text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  return text;
}

UniqueFd opened(const OutputFile& file) {
  char name[] = "/tmp/ostrel-output-XXXXXX";
  UniqueFd fd(mkstemp(name));
  if (!fd.valid()) return {};
  const bool filled = write(fd.get(), file.before.data(), file.before.size()) ==
                      static_cast<ssize_t>(file.before.size());
  // mkstemp is not asked for O_APPEND, so the file is opened a second time by name, which has to
  // happen before the unlink.
  UniqueFd reopened(open(name, O_RDWR | (file.append ? O_APPEND : 0)));
  unlink(name);
  // Seeking past the end is allowed and does not grow the file. A later write there leaves a gap
  // that reads as zero bytes: position 1000 in an empty file gives 1000 zeros, then the status
  // line.
  if (!filled || !reopened.valid() || lseek(reopened.get(), file.position, SEEK_SET) < 0) return {};
  return reopened;
}

// The relay with `out` as standard output and `err` as standard error; one file for both
// when `shared`.
FileOutcome runWithFiles(const std::string& input, const OutputFile& out, const OutputFile& err,
                         bool shared) {
  ScratchFile in(input);
  const UniqueFd outFd = opened(out);
  // dup shares offset and append flag, as `>file 2>&1` does; `err` is ignored then.
  const UniqueFd errFd = shared ? UniqueFd(dup(outFd.get())) : opened(err);
  if (!outFd.valid() || !errFd.valid()) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    // Status 127 stands for a child that never became the relay. No case expects it, so a failed
    // start cannot pass as a result.
    if (dup2(in.fd.get(), 0) != 0 || dup2(outFd.get(), 1) != 1 || dup2(errFd.get(), 2) != 2) {
      _exit(127);
    }
    closefrom(3);
    // An ignored signal stays ignored across execve, so a test runner that ignores this one would
    // otherwise hide a relay killed by its own limit.
    signal(SIGXFSZ, SIG_DFL);  // as a starter leaves it: the relay must see to it itself
    char program[] = OSTREL_RELAY_PATH;
    char* const argv[] = {program, nullptr};
    // Empty on purpose: with even one entry the relay stops as not confined before it reads the
    // request.
    char* const envp[] = {nullptr};
    execve(program, argv, envp);
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return {};
  return {WIFEXITED(status), WIFEXITED(status) ? WEXITSTATUS(status) : -1,
          WIFSIGNALED(status) ? WTERMSIG(status) : 0, fileContents(outFd.get()),
          fileContents(errFd.get())};
}

TEST_F(RelayProcess, ItsStatusLineReachesARegularFile) {
  // Written over from the start, the 31 bytes of kRefused replace the first 31 of these 300 and
  // the last 269 stay. `sizeof kRefused - 1` leaves out the terminating zero.
  const std::string earlier(300, 'e');
  const struct {
    const char* what;
    std::string input;
    OutputFile out, err;
    bool shared;
    int status;
    std::string expectedErr;
  } cases[] = {
      {"refused request, fresh files", record(kShort + 1, 1, 'F'), {}, {}, false, 65, kRefused},
      {"valid request, no nameserver", record(kShort, 1, 'F'), {}, {}, false, 69, kNoAnswer},
      {"appended to a file with earlier lines", record(kShort + 1, 1, 'F'), {},
       {earlier, true, 0}, false, 65, earlier + kRefused},
      {"written over the start of a longer file", record(kShort + 1, 1, 'F'), {},
       {earlier, false, 0}, false, 65, kRefused + earlier.substr(sizeof kRefused - 1)},
      {"written at a position beyond the file's end", record(kShort + 1, 1, 'F'), {},
       {"", false, 1000}, false, 65, std::string(1000, '\0') + kRefused},
      {"both outputs one file, appended", record(kShort, 1, 'F'), {earlier, true, 0}, {}, true,
       69, earlier + kNoAnswer},
      {"output far longer than the error file", record(kShort + 1, 1, 'F'),
       {std::string(2000, 'o'), true, 0}, {}, false, 65, kRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const FileOutcome outcome = runWithFiles(c.input, c.out, c.err, c.shared);
    EXPECT_TRUE(outcome.exited) << "signal " << outcome.signal;
    EXPECT_EQ(outcome.status, c.status);
    // With one shared file the status line lands in `out` as well, so its earlier contents alone
    // no longer match.
    if (!c.shared) {
      EXPECT_EQ(outcome.out, c.out.before);
    }
    EXPECT_EQ(outcome.err, c.expectedErr);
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
  // An empty string still counts as an entry, so the environment is not empty in that case either.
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
    // The record is valid, so an untouched offset shows that the refusal came before any read.
    EXPECT_EQ(input.consumed(), 0);
  }
}

TEST_F(RelayProcess, RequiresTheThreeStandardStreams) {
  Launch noOutput = relay({record(kShort, 1, 'F')});
  noOutput.closeStdout = true;
  Outcome outcome = run(noOutput);
  EXPECT_EQ(outcome.status, 69);
  EXPECT_EQ(outcome.err, kNotConfined);

  // With standard error closed there is no line to compare; the status and an empty standard
  // output are what can be checked.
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
  // Open but silent input holds the relay in its read, a steady point at which its descriptors can
  // be listed.
  launch.keepInputOpen = true;
  Running running = started(launch);
  EXPECT_TRUE(blockedReadingInput(running.pid));
  EXPECT_EQ(openDescriptors(running.pid), (std::vector<int>{0, 1, 2}));
  // Closing the input only after the listing ends it with zero bytes, which is the empty request:
  // refused with 65.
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
  // The server listens at the very address resolv.conf names and could answer for the service
  // host, so zero connections means that the relay did not ask.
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
  // One byte too long, while a nameserver is configured that nobody runs: 65 instead of 69 shows
  // that the verdict on the record comes first.
  const Outcome invalid = run(relay({record(kShort + 1, 1, 'F')}));
  EXPECT_EQ(invalid.status, 65);
  EXPECT_EQ(invalid.err, kRefused);
}

}  // namespace
}  // namespace ostrel::test

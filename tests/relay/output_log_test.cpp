// The relay's standard error appended to a log that another process keeps writing to, as
// `2>>log` leaves it: its status line still gets there, whole, however far the log has
// grown since the relay started.
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/pipes.h"
#include "common/unique_fd.h"
#include "relay/records.h"
#include "tests/support/process.h"

namespace ostrel::test {
namespace {

constexpr char kRefused[] = "ostrel-tavrin: request refused\n";

std::string wholeFile(const std::string& path) {
  std::string text;
  const UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  char chunk[65536];
  for (ssize_t got; (got = read(fd.get(), chunk, sizeof chunk)) > 0;)
    text.append(chunk, static_cast<std::size_t>(got));
  return text;
}

TEST(RelayOutputLog, ItsStatusLineReachesALogAnotherProcessAppendsTo) {
  char name[] = "/tmp/ostrel-log-XXXXXX";
  const UniqueFd created(mkstemp(name));
  ASSERT_TRUE(created.valid());
  const std::string log = name;
  const UniqueFd relayLog(open(name, O_WRONLY | O_APPEND | O_CLOEXEC));
  const UniqueFd otherLog(open(name, O_WRONLY | O_APPEND | O_CLOEXEC));
  Pipe input = madePipe();
  const pid_t pid = fork();
  if (pid == 0) {
    if (dup2(input.read.get(), 0) != 0 || dup2(relayLog.get(), 2) != 2) _exit(127);
    const int null = open("/dev/null", O_WRONLY);
    if (null < 0 || dup2(null, 1) != 1) _exit(127);
    closefrom(3);
    signal(SIGXFSZ, SIG_DFL);
    char program[] = OSTREL_RELAY_PATH;
    char* const argv[] = {program, nullptr};
    char* const envp[] = {nullptr};
    execve(program, argv, envp);
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  input.read.reset();
  // Confined by now, with whatever limit it chose; then the other writer's lines come.
  EXPECT_TRUE(blockedReadingInput(pid));
  const std::string line = std::string(4095, 'w') + "\n";
  for (int i = 0; i < 4; ++i)
    ASSERT_EQ(write(otherLog.get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
  // One byte too many for a short request: refused, with a status line.
  const std::string request(tavrin::kShortRequest + 1, 'x');
  ASSERT_EQ(write(input.write.get(), request.data(), request.size()),
            static_cast<ssize_t>(request.size()));
  input.write.reset();
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 65);
  const std::string written = wholeFile(log);
  unlink(name);
  const std::string expected = line + line + line + line + kRefused;
  EXPECT_TRUE(written == expected) << written.size() << " bytes, not " << expected.size()
                                   << "; the last line: "
                                   << written.substr(written.rfind('\n', written.size() - 2) + 1);
}

}  // namespace
}  // namespace ostrel::test

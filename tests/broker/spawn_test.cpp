// The suspended spawn on its own: what the child holds while it is held, what it starts
// with once resumed, and that every failure leaves nothing behind and runs nothing.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

#include "common/pipes.h"
#include "common/unique_fd.h"
#include "platform/spawn/spawn.h"
#include "tests/broker/helpers.h"
#include "tests/support/process.h"

namespace ostrel::test {
namespace {

struct Pipes {
  UniqueFd inRead, inWrite, outRead, outWrite, errRead, errWrite;
  Pipes() {
    // Plain pipes, as the broker makes them: not close-on-exec.
    Pipe in = madePipe(0), out = madePipe(0), err = madePipe(0);
    inRead = std::move(in.read), inWrite = std::move(in.write);
    outRead = std::move(out.read), outWrite = std::move(out.write);
    errRead = std::move(err.read), errWrite = std::move(err.write);
  }
  // The file at `path`, opened as the broker opens what it runs, its path the argument.
  pid_t spawned(const std::string& path) {
    const UniqueFd executable(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    const pid_t pid = spawn::spawnedSuspended(executable.get(), path.c_str(), inRead.get(),
                                              outWrite.get(), errWrite.get());
    inRead.reset();
    outWrite.reset();
    errWrite.reset();
    return pid;
  }
};

std::string readToEnd(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, 10000) != 1) return text + "<timeout>";
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got <= 0) return text;
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

int reaped(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

bool noChildLeft() {
  int status = 0;
  return waitpid(-1, &status, WNOHANG | __WALL) == -1 && errno == ECHILD;
}

// Ignores or restores a signal the C library keeps to itself (and refuses to set).
bool libraryOwnSignalIgnored(bool ignored) {
  struct {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    unsigned long long mask;
  } disposition{ignored ? SIG_IGN : SIG_DFL, 0, nullptr, 0};
  return syscall(SYS_rt_sigaction, 32, &disposition, nullptr, sizeof disposition.mask) == 0;
}

// The test process deliberately unlike a clean start: a variable set, a signal blocked,
// three ignored (one of them the C library's own), a descriptor inherited without
// close-on-exec, another working directory.
struct UntidyParent {
  sigset_t previousMask;
  struct sigaction previousPipe {
  }, previousHangup{};
  UniqueFd stray;
  char previousCwd[4096] = {};
  UntidyParent() {
    setenv("OSTREL_NOISE", "1", 1);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    sigprocmask(SIG_BLOCK, &blocked, &previousMask);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &previousPipe);
    sigaction(SIGHUP, &ignore, &previousHangup);
    if (!libraryOwnSignalIgnored(true)) std::abort();
    stray.reset(open("/dev/null", O_RDONLY));
    if (getcwd(previousCwd, sizeof previousCwd) == nullptr) previousCwd[0] = '\0';
    if (chdir("/tmp") != 0) previousCwd[0] = '\0';
  }
  ~UntidyParent() {
    unsetenv("OSTREL_NOISE");
    sigprocmask(SIG_SETMASK, &previousMask, nullptr);
    sigaction(SIGPIPE, &previousPipe, nullptr);
    sigaction(SIGHUP, &previousHangup, nullptr);
    libraryOwnSignalIgnored(false);
    if (previousCwd[0] != '\0' && chdir(previousCwd) != 0) std::abort();
  }
};

// Fields of /proc/PID/stat after the command name: state is the first, the group the third.
std::vector<std::string> statFields(pid_t pid) {
  const std::string stat = contents("/proc/" + std::to_string(pid) + "/stat");
  std::vector<std::string> fields;
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  while (rest >> field)
    fields.push_back(field);
  return fields;
}

TEST(SuspendedSpawn, HeldBeforeItsFirstInstructionThenStartsWithOnlyWhatItIsGiven) {
  const std::string probe = binPath("ostrel-broker-probe");
  UntidyParent untidy;
  Pipes pipes;
  const pid_t pid = pipes.spawned(probe);
  ASSERT_GE(pid, 1);

  // Held: in a trace stop, its image in place, the C library not yet mapped (the dynamic
  // loader has not run), already leading its own group. A SIGCONT from anyone does not
  // release it.
  ASSERT_EQ(kill(pid, SIGCONT), 0);
  usleep(50 * 1000);  // room for a wrongly released child to get going
  const std::vector<std::string> stat = statFields(pid);
  ASSERT_GE(stat.size(), 3u);
  EXPECT_EQ(stat[0], "t");
  EXPECT_EQ(stat[2], std::to_string(pid));
  EXPECT_EQ(statusField(pid, "TracerPid"), std::to_string(getpid()));
  char exe[4096] = {};
  ASSERT_GT(readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof exe - 1), 0);
  EXPECT_EQ(std::string(exe), probe);
  EXPECT_EQ(contents("/proc/" + std::to_string(pid) + "/maps").find("libc"), std::string::npos);
  EXPECT_EQ(openDescriptors(pid), (std::vector<int>{0, 1, 2}));

  ASSERT_EQ(write(pipes.inWrite.get(), "report\n", 7), 7);
  pipes.inWrite.reset();
  ASSERT_TRUE(spawn::resumed(pid));
  EXPECT_EQ(statusField(pid, "TracerPid"), "0");
  const auto report = reportFields(readToEnd(pipes.outRead.get()));
  EXPECT_EQ(readToEnd(pipes.errRead.get()), "eof\n");
  const int status = reaped(pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  EXPECT_EQ(report.at("fds"), "0 1 2");
  EXPECT_EQ(report.at("env"), "0");
  EXPECT_EQ(report.at("argc"), "1");
  EXPECT_EQ(report.at("argv0"), probe);
  EXPECT_EQ(report.at("pgid"), std::to_string(pid));
  EXPECT_EQ(report.at("cwd"), "/");
  EXPECT_EQ(report.at("SigBlk"), "0000000000000000");
  EXPECT_EQ(report.at("SigIgn"), "0000000000000000");
  EXPECT_EQ(report.at("SigCgt"), "0000000000000000");
}

TEST(SuspendedSpawn, FailureLeavesNoChildAndNoDescriptor) {
  ScratchDir scratch;
  ASSERT_TRUE(written(scratch.path + "/not-executable", "#!/bin/sh\nexit 0\n", 0644));
  ASSERT_TRUE(written(scratch.path + "/bad-interpreter", "#!/nonexistent/sh\nexit 0\n", 0755));
  ASSERT_TRUE(written(scratch.path + "/garbage",
                      "\x7f"
                      "ELF garbage",
                      0755));
  const struct {
    const char* name;
    std::string path;
  } cases[] = {
      {"missing", scratch.path + "/missing"},
      {"not executable", scratch.path + "/not-executable"},
      {"a directory", scratch.path},
      {"missing interpreter", scratch.path + "/bad-interpreter"},
      {"not a valid image", scratch.path + "/garbage"},
      {"empty path", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<int> before = openDescriptors(getpid());
    {
      Pipes pipes;
      EXPECT_EQ(pipes.spawned(c.path), -1);
    }
    EXPECT_TRUE(noChildLeft());
    EXPECT_EQ(openDescriptors(getpid()), before);
  }
}

// Where tracing is not permitted the program must not start at all, held or not.
TEST(SuspendedSpawn, RefusedTracingFailsClosed) {
  ScratchDir scratch;
  const std::string marker = scratch.path + "/ran";
  // A shell that, should it run, reads its command from standard input.
  const std::string command = ": > " + marker + "\n";

  const auto spawnedUnder = [&](bool refuseTracing) {
    const pid_t helper = fork();
    if (helper == 0) {
      if (refuseTracing) {
        scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
        if (filter == nullptr || prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            seccomp_rule_add(filter, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(ptrace), 0) != 0 ||
            seccomp_load(filter) != 0) {
          _exit(2);
        }
      }
      Pipes pipes;
      if (write(pipes.inWrite.get(), command.data(), command.size()) !=
          static_cast<ssize_t>(command.size()))
        _exit(6);
      pipes.inWrite.reset();
      const pid_t pid = pipes.spawned("/bin/sh");
      if (pid < 0) _exit(noChildLeft() ? 1 : 3);
      if (!spawn::resumed(pid)) _exit(5);
      const int status = reaped(pid);
      _exit(WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 4);
    }
    return reaped(helper);
  };

  int status = spawnedUnder(true);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1) << "1: refused with no child left";
  EXPECT_NE(access(marker.c_str(), F_OK), 0) << "the program ran";

  // The same script does run when tracing is allowed.
  status = spawnedUnder(false);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(access(marker.c_str(), F_OK), 0);
}

// Exit statuses of the helper in ChildLeavesTheCallersErrnoAlone.
enum : int { kErrnoUntouched = 0, kErrnoWritten = 1, kHelperFailed = 2, kNoUserNotification = 3 };

// The child shares the caller's memory until its exec, and with it the caller's errno: a
// call failing in the child must leave that errno alone, or the caller, running on
// meanwhile, could read the child's failure as its own. A seccomp user notification holds
// the child's exec until the caller has returned and set errno to 0, then fails that exec;
// the caller's errno must still be 0 once the child is gone.
TEST(SuspendedSpawn, ChildLeavesTheCallersErrnoAlone) {
  const pid_t helper = fork();
  ASSERT_GE(helper, 0);
  if (helper == 0) {
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
    if (filter == nullptr || prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        seccomp_rule_add(filter, SCMP_ACT_NOTIFY, SCMP_SYS(execveat), 0) != 0 ||
        seccomp_load(filter) != 0) {
      _exit(kNoUserNotification);
    }
    const int notifications = seccomp_notify_fd(filter);
    seccomp_notif* request = nullptr;
    seccomp_notif_resp* response = nullptr;
    if (notifications < 0 || seccomp_notify_alloc(&request, &response) != 0) _exit(kHelperFailed);
    Pipes pipes;
    // Its peer gone: the spawn returns at once, without waiting for the child.
    SocketPair watched = madeSocketPair();
    watched.second.reset();
    const UniqueFd executable(open("/bin/true", O_RDONLY | O_CLOEXEC));
    spawn::Spawn spawn = spawn::spawnedHeld(executable.get(), "/bin/true", pipes.inRead.get(),
                                            pipes.outWrite.get(), pipes.errWrite.get(),
                                            watched.first.get());
    if (spawn.pid < 1 || !spawn.hungUp) _exit(kHelperFailed);
    errno = 0;
    // From here on only calls that succeed, which leave errno alone.
    if (seccomp_notify_receive(notifications, request) != 0 || static_cast<pid_t>(request->pid) != spawn.pid)
      _exit(kHelperFailed);
    response->id = request->id;
    response->val = 0;
    response->error = -EACCES;
    response->flags = 0;
    if (seccomp_notify_respond(notifications, response) != 0) _exit(kHelperFailed);
    pollfd ended{spawn.exits.get(), POLLIN, 0};
    if (poll(&ended, 1, 10000) != 1) _exit(kHelperFailed);
    const int seen = errno;
    _exit(seen == 0 ? kErrnoUntouched : seen == EACCES ? kErrnoWritten : kHelperFailed);
  }
  const int status = reaped(helper);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) == kNoUserNotification)
    GTEST_SKIP() << "this kernel offers no seccomp user notification";
  EXPECT_EQ(WEXITSTATUS(status), kErrnoUntouched)
      << (WEXITSTATUS(status) == kErrnoWritten ? "the child's failed exec set the caller's errno"
                                                : "the helper failed");
}

}  // namespace
}  // namespace ostrel::test

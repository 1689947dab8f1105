/*
 * Starts a program as a Launch describes, feeds and drains it, and reads /proc to see what a
 * process holds open or waits on. `started` makes three pipes and forks; the child arranges its
 * descriptors and executes the program, while the parent keeps its pipe ends in a Running.
 * `finished` needs that Running and the same Launch: it moves the bytes under one deadline and
 * reaps the child into an Outcome. The helpers that wait on /proc poll it until the state shows or
 * time runs out.
 */
#include "tests/support/process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

#include "common/clock.h"
#include "common/pipes.h"

namespace ostrel::test {
namespace {

// Runs in the forked child: only async-signal-safe calls.
[[noreturn]] void becomeChild(const Launch& launch, char* const argv[], char* const envp[],
                              int stdinFd, int stdoutFd, int stderrFd, int nullFd) {
  struct Move {
    int from;
    int to;
  };
  Move moves[64];
  int count = 0;
  if (!launch.closeStdin) moves[count++] = {launch.stdinFrom >= 0 ? launch.stdinFrom : stdinFd, 0};
  if (!launch.closeStdout) moves[count++] = {stdoutFd, 1};
  if (!launch.closeStderr) moves[count++] = {stderrFd, 2};
  for (int fd : launch.inherited) {
    if (count < 64) moves[count++] = {nullFd, fd};
  }
  // Lift every source above the targets first, so that no dup2 overwrites a source.
  for (int i = 0; i < count; ++i)
    moves[i].from = fcntl(moves[i].from, F_DUPFD, 4096);
  for (int i = 0; i < count; ++i) {
    // A source that could not be lifted is -1 here and ends the child with 127, as a failed execve
    // does. dup2 leaves close-on-exec off on the target, which is how the descriptor survives
    // execve.
    if (moves[i].from < 0 || dup2(moves[i].from, moves[i].to) < 0) _exit(127);
  }
  // Closes whatever is not a target, the copies lifted to 4096 and up among them; close_range then
  // takes the numbers from 4160 on.
  for (int fd = 0; fd < 4096 + 64; ++fd) {
    bool kept = false;
    for (int i = 0; i < count; ++i)
      kept = kept || moves[i].to == fd;
    if (!kept) close(fd);
  }
  syscall(SYS_close_range, 4096 + 64, ~0U, 0);
  // A blocked signal mask and ignored signals outlive execve, so both are reset; otherwise the
  // program would start with the test's settings.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig = 1; sig < NSIG; ++sig)
    signal(sig, SIG_DFL);
  execve(argv[0], argv, envp);
  _exit(127);
}

}  // namespace

Running started(const Launch& launch) {
  Pipe in = madePipe(), out = madePipe(), err = madePipe();
  if (!in.read.valid() || !out.read.valid() || !err.read.valid()) return {};
  UniqueFd nullFd(open("/dev/null", O_RDWR | O_CLOEXEC));
  std::vector<std::string> argStrings{launch.program};
  argStrings.insert(argStrings.end(), launch.args.begin(), launch.args.end());
  // The strings are complete before their addresses are taken, since a growing vector would move
  // them. All of it is built before fork, because the child must not allocate.
  std::vector<char*> argv, envp;
  for (auto& s : argStrings)
    argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStrings = launch.environment;
  for (auto& s : envStrings)
    envp.push_back(s.data());
  envp.push_back(nullptr);

  Running running;
  running.pid = fork();
  if (running.pid == 0) {
    becomeChild(launch, argv.data(), envp.data(), in.read.get(), out.write.get(), err.write.get(),
                nullFd.get());
  }
  if (running.pid < 0) return {};
  // With stdinFrom set, `in` stays invalid and `finished` feeds nothing.
  if (launch.stdinFrom < 0) running.in = std::move(in.write);
  running.out = std::move(out.read);
  running.err = std::move(err.read);
  return running;
}

Outcome finished(Running& running, const Launch& launch, int timeoutMs) {
  Outcome outcome;
  if (running.pid <= 0) return outcome;  // never started: waitpid must not reap another child
  const long long deadline = monotonicMs() + timeoutMs;
  std::size_t chunk = 0, offset = 0;
  long long nextChunkAt = 0;
  // Non-blocking, so that a chunk too large for the pipe goes out in parts while the outputs are
  // still drained. A blocking write could wait on a child that is itself waiting for its output to
  // be read.
  if (running.in.valid()) fcntl(running.in.get(), F_SETFL, O_NONBLOCK);
  // Skips empty chunks: writing one returns 0, which the loop below does not count as progress, so
  // it would stay on that chunk.
  auto inputDone = [&] {
    while (chunk < launch.input.size() && launch.input[chunk].empty())
      ++chunk;
    return chunk >= launch.input.size();
  };
  if (inputDone() && !launch.keepInputOpen) running.in.reset();

  while ((running.out.valid() || running.err.valid()) && monotonicMs() < deadline) {
    pollfd fds[3];
    int n = 0;
    const bool writing = running.in.valid() && !inputDone() && monotonicMs() >= nextChunkAt;
    if (writing) fds[n++] = {running.in.get(), POLLOUT, 0};
    if (running.out.valid()) fds[n++] = {running.out.get(), POLLIN, 0};
    if (running.err.valid()) fds[n++] = {running.err.get(), POLLIN, 0};
    // At most 20 ms, so that the deadline is looked at again; a pause of 50 ms is waited out as
    // about 20, 20 and 10.
    int wait = 20;
    if (running.in.valid() && !inputDone() && !writing) {
      wait = static_cast<int>(std::clamp<long long>(nextChunkAt - monotonicMs(), 0, 20));
    }
    if (poll(fds, n, wait) < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (writing && fds[i].fd == running.in.get()) {
        const std::string& piece = launch.input[chunk];
        const ssize_t wrote = write(running.in.get(), piece.data() + offset, piece.size() - offset);
        if (wrote < 0 && errno != EAGAIN && errno != EINTR) {
          chunk = launch.input.size();  // the reader is gone
        } else if (wrote > 0 && (offset += wrote) == piece.size()) {
          ++chunk;
          offset = 0;
          nextChunkAt = monotonicMs() + launch.pauseBetweenChunksMs;
        }
        if (inputDone() && !launch.keepInputOpen) running.in.reset();
        continue;
      }
      UniqueFd& source = fds[i].fd == running.out.get() ? running.out : running.err;
      std::string& sink = &source == &running.out ? outcome.out : outcome.err;
      char buffer[4096];
      const ssize_t got = read(source.get(), buffer, sizeof buffer);
      if (got > 0) {
        sink.append(buffer, got);
      } else if (got == 0 || errno != EINTR) {
        source.reset();
      }
    }
  }
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(running.pid, &status, WNOHANG);
    if (done == running.pid) break;
    if (done < 0 && errno != EINTR) return outcome;
    // Looked at after waitpid, so a child that had already ended is not reported as timed out.
    if (monotonicMs() >= deadline) {
      outcome.timedOut = true;
      kill(running.pid, SIGKILL);
      waitpid(running.pid, &status, 0);
      break;
    }
    usleep(2000);
  }
  running.in.reset();
  outcome.exited = WIFEXITED(status);
  outcome.status = outcome.exited ? WEXITSTATUS(status) : -1;
  outcome.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return outcome;
}

Outcome run(const Launch& launch, int timeoutMs) {
  Running running = started(launch);
  return finished(running, launch, timeoutMs);
}

std::vector<int> openDescriptors(pid_t pid) {
  std::vector<int> fds;
  const std::string path = "/proc/" + std::to_string(pid) + "/fd";
  DIR* directory = opendir(path.c_str());
  if (directory == nullptr) return fds;
  // When a process lists itself, the descriptor opendir holds shows up too and is left out.
  const int own = pid == getpid() ? dirfd(directory) : -1;
  while (const dirent* entry = readdir(directory)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd != own) fds.push_back(fd);
  }
  closedir(directory);
  std::sort(fds.begin(), fds.end());
  return fds;
}

bool blockedReadingInput(pid_t pid, int timeoutMs) {
  const std::string path = "/proc/" + std::to_string(pid) + "/syscall";
  const long long deadline = monotonicMs() + timeoutMs;
  do {
    // The call number, then the arguments in hex: read is 0 on x86_64.
    std::ifstream file(path);
    std::string number, descriptor;
    // A process that is not blocked shows the one word "running", so the second extraction fails
    // and the loop looks again.
    if (file >> number >> descriptor && number == "0" && descriptor == "0x0") return true;
    usleep(2000);
  } while (monotonicMs() < deadline);
  return false;
}

bool ownDescriptorsBecome(const std::vector<int>& expected, int timeoutMs) {
  const long long deadline = monotonicMs() + timeoutMs;
  // `expected` must be in ascending order, since openDescriptors sorts its result.
  while (openDescriptors(getpid()) != expected) {
    if (monotonicMs() >= deadline) return false;
    poll(nullptr, 0, 5);
  }
  return true;
}

}  // namespace ostrel::test

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/unique_fd.h"
#include "check/checks.h"

namespace ostrel::check {
namespace {

constexpr int kRefused = 1;

// Yama's ptrace_scope as text, or empty where Yama is absent.
std::string yamaScope() {
  UniqueFd file(open("/proc/sys/kernel/yama/ptrace_scope", O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return {};
  char digit = 0;
  return read(file.get(), &digit, 1) == 1 ? std::string(1, digit) : std::string("?");
}

pid_t reaped(pid_t pid, int& status) {
  pid_t result = -1;
  do {
    result = waitpid(pid, &status, 0);
  } while (result < 0 && errno == EINTR);
  return result;
}

// What the broker does, in small: a child asks to be traced and stops; the parent sets
// the options the broker sets. Both steps must be allowed.
bool tracingAllowed() {
  const pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(kRefused);
    raise(SIGSTOP);
    _exit(0);
  }
  int status = 0;
  if (reaped(child, status) != child) return false;
  if (!WIFSTOPPED(status)) return false;
  const bool allowed =
      ptrace(PTRACE_SETOPTIONS, child, nullptr, PTRACE_O_EXITKILL | PTRACE_O_TRACEEXEC) == 0;
  kill(child, SIGKILL);
  reaped(child, status);
  return allowed;
}

}  // namespace

Finding ptracePermitted() {
  const std::string scope = yamaScope();
  const std::string yama = scope.empty() ? "no Yama" : "Yama ptrace_scope " + scope;
  if (!tracingAllowed()) {
    return failed("ptrace: refused (" + yama +
                  "): the broker traces the relay it starts; set kernel.yama.ptrace_scope to 0 or "
                  "1 and allow ptrace in any seccomp or security policy around the host");
  }
  return passed("ptrace: a parent may trace its child (" + yama + ")");
}

}  // namespace ostrel::check

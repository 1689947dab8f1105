/*
 * Polls a forked child until it ends or runs out of time, decodes its wait status, and applies a
 * sandbox profile to the calling process.
 */
#include "tests/sandbox/child.h"

#include <csignal>
#include <sys/wait.h>

#include "platform/sandbox/sandbox.h"

namespace ostrel::test {

Ended endedChild(pid_t pid, int timeoutMs) {
  int status = 0;
  for (int waited = 0;; waited += 2) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0) return {};
    if (waited >= timeoutMs) {
      // The child is still unreaped, so its pid cannot have been reused; the blocking wait then
      // collects it.
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    usleep(2000);
  }
  Ended ended;
  ended.exited = WIFEXITED(status);
  ended.status = ended.exited ? WEXITSTATUS(status) : -1;
  ended.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return ended;
}

bool confinedBy(const char* profile) {
  const char* const parameters[] = {nullptr};
  char* error = nullptr;
  return sandbox_init_with_parameters(profile, 0, parameters, &error) == 0;
}

}  // namespace ostrel::test

// Runs a body in a forked child and reports how the child ended, so that a test can watch
// a process confine itself and then die by SIGSYS or fail with an errno.
#pragma once

#include <sys/types.h>
#include <unistd.h>

namespace ostrel::test {

struct Ended {
  bool exited = false;
  int status = -1;  // exit status when exited
  int signal = 0;   // terminating signal otherwise
};

// Waits at most timeoutMs for the child, then kills it (and reports SIGKILL).
Ended endedChild(pid_t pid, int timeoutMs = 10000);

// Forks; the child runs `body` and leaves with its result through _exit, never returning
// into the test framework.
template <typename Body>
Ended inChild(Body body) {
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  if (pid < 0) return {};
  return endedChild(pid);
}

// The relay's profile, byte for byte.
inline constexpr char kRelayProfile[] =
    "(version 1)\n"
    "(deny default)\n"
    "(allow network-outbound\n"
    "  (remote tcp \"*:443\")\n"
    "  (remote tcp \"*:53\"))\n";

// Applies `profile` the way the relay does: flags 0, an empty parameter list.
bool confinedBy(const char* profile = kRelayProfile);

}  // namespace ostrel::test

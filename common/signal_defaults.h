// A clean signal state for a child about to exec: every disposition at its default and no
// signal blocked. Async-signal-safe: for use between fork and exec.
#pragma once

#include <csignal>
#include <sys/syscall.h>
#include <unistd.h>

namespace ostrel {

// The raw call, because the C library refuses to touch the signals it keeps for itself
// (32 and 33), and an ignored one of those would otherwise survive the exec.
inline bool signalsAtDefault() {
  struct KernelDisposition {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    unsigned long long mask;
  };
  constexpr int kKernelSignals = 64;
  const KernelDisposition standard{SIG_DFL, 0, nullptr, 0};
  for (int sig = 1; sig <= kKernelSignals; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    if (syscall(SYS_rt_sigaction, sig, &standard, nullptr, sizeof standard.mask) != 0) return false;
  }
  sigset_t none;
  sigemptyset(&none);
  return sigprocmask(SIG_SETMASK, &none, nullptr) == 0;
}

}  // namespace ostrel

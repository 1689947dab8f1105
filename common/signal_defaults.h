// A clean signal state for a child about to exec: every disposition at its default and no
// signal blocked. Raw system calls only: for use between fork (or a clone sharing memory)
// and exec.
#pragma once

#include <csignal>
#include <sys/syscall.h>

#include "common/raw_syscall.h"

namespace ostrel {

// The kernel's own call, because the C library refuses to touch the signals it keeps for
// itself (32 and 33), and an ignored one of those would otherwise survive the exec.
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
    if (rawSyscall(SYS_rt_sigaction, sig, reinterpret_cast<long>(&standard), 0,
                   sizeof standard.mask) != 0)
      return false;
  }
  const unsigned long long none = 0;
  return rawSyscall(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&none), 0,
                    sizeof none) == 0;
}

}  // namespace ostrel

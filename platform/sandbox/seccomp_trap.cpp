// For whoever updates a library and meets SIGSYS: a build that says which call the filter
// refused. The relay otherwise installs no signal handler at all.
#include "platform/sandbox/seccomp_policy.h"

#if defined(OSTREL_SECCOMP_TRAP)
#include <csignal>
#include <cstring>
#include <linux/audit.h>
#include <seccomp.h>
#include <unistd.h>
#endif

namespace ostrel::sandbox {

#if defined(OSTREL_SECCOMP_TRAP)
namespace {

// Resolved before confinement: the handler itself may not allocate.
constexpr int kNamedCalls = 512;
const char* g_names[kNamedCalls];

void appended(char* line, std::size_t& used, std::size_t capacity, const char* text) {
  while (*text != '\0' && used + 1 < capacity)
    line[used++] = *text++;
}

void appendedNumber(char* line, std::size_t& used, std::size_t capacity, long value) {
  char digits[24];
  int count = 0;
  unsigned long rest = value < 0 ? 0UL - static_cast<unsigned long>(value) : value;
  do {
    digits[count++] = static_cast<char>('0' + rest % 10);
    rest /= 10;
  } while (rest != 0);
  if (value < 0) digits[count++] = '-';
  while (count > 0 && used + 1 < capacity)
    line[used++] = digits[--count];
}

// Async-signal-safe: one write to standard error, then SIGSYS again, now at its default
// (SA_RESETHAND), so that the process still ends by SIGSYS.
void refusalNamed(int, siginfo_t* info, void*) {
  const int number = info->si_syscall;
  const bool native = info->si_arch == AUDIT_ARCH_X86_64;
  // x32 calls come under the native architecture, with numbers beyond the native table.
  const char* name = native && number >= 0 && number < kNamedCalls ? g_names[number] : nullptr;
  char line[128];
  std::size_t used = 0;
  appended(line, used, sizeof line, "ostrel: the seccomp filter refused system call ");
  appended(line, used, sizeof line, name != nullptr ? name : "of another table");
  appended(line, used, sizeof line, " (");
  appendedNumber(line, used, sizeof line, number);
  appended(line, used, sizeof line, ")\n");
  [[maybe_unused]] const ssize_t ignored = write(2, line, used);
  raise(SIGSYS);
}

}  // namespace

bool refusalsNamed() {
  for (int number = 0; number < kNamedCalls; ++number) {
    g_names[number] = seccomp_syscall_resolve_num_arch(SCMP_ARCH_X86_64, number);
  }
  struct sigaction action {};
  action.sa_sigaction = refusalNamed;
  action.sa_flags = SA_SIGINFO | SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  return sigaction(SIGSYS, &action, nullptr) == 0;
}
#else
bool refusalsNamed() { return true; }
#endif

}  // namespace ostrel::sandbox

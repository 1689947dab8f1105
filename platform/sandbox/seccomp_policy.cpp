#include "platform/sandbox/seccomp_policy.h"

#include <cstdint>
#include <linux/seccomp.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/sandbox/precompiled_filter.h"

namespace ostrel::sandbox {

// Compiling the table with libseccomp at every run cost about a third of a millisecond;
// the build has done it, and only the id differs from one process to the next.
std::vector<sock_filter> relayFilter(pid_t self) {
  const std::span<const sock_filter> program = precompiledProgram();
  std::vector<sock_filter> filter(program.begin(), program.end());
  for (const std::uint16_t slot : ownProcessSlots())
    filter[slot].k = static_cast<std::uint32_t>(self);
  return filter;
}

std::vector<sock_filter> supervisorFilter() {
  const std::span<const sock_filter> program = precompiledSupervisorProgram();
  return {program.begin(), program.end()};
}

bool filterLoaded(const std::vector<sock_filter>& filter) {
  if (filter.empty() || filter.size() > BPF_MAXINSNS) return false;
  const sock_fprog program{static_cast<unsigned short>(filter.size()),
                           const_cast<sock_filter*>(filter.data())};
  return syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program) == 0;
}

}  // namespace ostrel::sandbox

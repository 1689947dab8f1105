// Seccomp half of the sandbox: the system calls the confined relay may make, compiled to a
// BPF program before anything is applied.
#pragma once

#include <cerrno>
#include <linux/filter.h>
#include <vector>

namespace ostrel::sandbox {

// The filter answers this otherwise unused prctl option with kMarkerErrno, so that a
// process can tell our filter from none (EINVAL) and from another runtime's filter.
inline constexpr int kMarkerOption = 0x6f73746c;
inline constexpr int kMarkerErrno = ENOTRECOVERABLE;

// The filter for the calling process (it names the process's own id); empty on failure.
std::vector<sock_filter> relayFilter();

// Maintainer builds with OSTREL_SECCOMP_TRAP only, where the filter traps instead of
// killing: installs a one-shot SIGSYS handler that names the refused call on standard error
// and lets the signal end the process as before. Does nothing in every other build.
bool refusalsNamed();

// Installs `filter` for every thread of the process, irreversibly. Needs no-new-privileges.
bool filterLoaded(const std::vector<sock_filter>& filter);

}  // namespace ostrel::sandbox

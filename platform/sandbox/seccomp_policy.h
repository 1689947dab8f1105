// Seccomp half of the sandbox: the system calls the confined relay may make, as a BPF
// program ready before anything is applied.
#pragma once

#include <linux/filter.h>
#include <sys/types.h>
#include <vector>

#include "platform/sandbox/seccomp_marker.h"

namespace ostrel::sandbox {

// The filter for the process `self`, which must be the calling process: the program the
// build compiled from the policy table (seccomp_rules.cpp), with `self` filled in.
std::vector<sock_filter> relayFilter(pid_t self);

// The connect supervisor's filter (supervisor.cpp), as the build compiled it.
std::vector<sock_filter> supervisorFilter();

// Maintainer builds with OSTREL_SECCOMP_TRAP only, where the filter traps instead of
// killing: installs a one-shot SIGSYS handler that names the refused call on standard error
// and lets the signal end the process as before. Does nothing in every other build.
bool refusalsNamed();

// Installs `filter` for every thread of the process, irreversibly. Needs no-new-privileges.
bool filterLoaded(const std::vector<sock_filter>& filter);

}  // namespace ostrel::sandbox

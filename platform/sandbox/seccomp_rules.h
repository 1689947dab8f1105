// The seccomp policy table, compiled by libseccomp. The build runs it once to make the
// relay's program (seccomp_compiler.cpp); the relay itself never links libseccomp.
#pragma once

#include <linux/filter.h>
#include <sys/types.h>
#include <vector>

namespace ostrel::sandbox {

// The filter for the process `self` (the only process its tgkill rule lets a signal reach),
// exactly as libseccomp makes it from the table; empty on failure.
std::vector<sock_filter> libseccompFilter(pid_t self);

// The connect supervisor's filter, exactly as libseccomp makes it from its table.
std::vector<sock_filter> libseccompSupervisorFilter();

}  // namespace ostrel::sandbox

// The sandbox interface the relay looks up by name at run time, provided on Linux by
// Landlock and a seccomp filter.
#pragma once

#include <cstdint>
#include <sys/types.h>

extern "C" {

// Applies a profile to the calling process for the rest of its life; 0 on success. The one
// profile form understood is "(version 1)", "(deny default)" and "(allow network-outbound"
// with one or more (remote tcp "*:PORT") filters, line by line; flags must be 0 and
// `parameters` an empty list. Anything else, or a kernel that cannot enforce TCP ports
// (Landlock ABI below 4), fails without applying anything. A failure in the last,
// irreversible steps leaves the process partly confined and still answers non-zero. Where
// the kernel has mseal, the process's executable mappings are sealed among those steps.
// `errorbuf` is never written. A process with more than one thread is refused, as is one
// whose thread count a trusted /proc does not show: Landlock restricts the calling thread
// only. So is one with a socket open at descriptor 3 or above, or whose open descriptors a
// trusted /proc does not list. Sanitizer builds run the leak check here (see sandbox.cpp).
int sandbox_init_with_parameters(const char* profile, std::uint64_t flags,
                                 const char* const parameters[], char** errorbuf);

// 1 when `pid` is the calling process, `operation` is null, `type` is 0 and the kernel shows
// our filter in force with no-new-privileges; else 0.
int sandbox_check(pid_t pid, const char* operation, int type, ...);
}

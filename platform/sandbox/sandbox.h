// The sandbox interface the relay looks up by name at run time, provided on Linux by
// Landlock and a seccomp filter.
#pragma once

#include <cstdint>
#include <sys/types.h>

extern "C" {

// Applies a profile to the calling process for the rest of its life; 0 on success. The one
// profile form understood is "(version 1)", "(deny default)" and "(allow network-outbound"
// with one or more (remote tcp "*:PORT") filters, line by line; flags must be 0 and
// `parameters` an empty list. Anything else fails without applying anything. Where Landlock
// cannot enforce TCP ports (ABI below 4, or no Landlock) a supervisor process holds them
// (see sandbox_prepare), started here if it was not before; a kernel without what the
// supervisor needs fails, having applied no-new-privileges and, where the kernel has user
// notification without ADDFD (Linux 5.0 to 5.8), the notification filter. A failure in the
// last, irreversible steps leaves the process partly confined and still answers non-zero. Where
// the kernel has mseal, the process's executable mappings are sealed among those steps.
// `errorbuf` is never written. A process with more than one thread is refused, as is one
// whose thread count a trusted /proc does not show: Landlock restricts the calling thread
// only. So is one with a socket open at descriptor 3 or above, or whose open descriptors a
// trusted /proc does not list. Sanitizer builds run the leak check here (see sandbox.cpp).
int sandbox_init_with_parameters(const char* profile, std::uint64_t flags,
                                 const char* const parameters[], char** errorbuf);

// The part of applying `profile` that must come before the process-count limit is lowered:
// where Landlock cannot enforce TCP ports, starts the child process that makes each of this
// process's connects itself, to the profile's ports only, and sends this process's connect
// calls to it. 0 on success, also where nothing is needed; -1 for a profile that is not one,
// a process with more than one thread or a socket above the standard streams, or a kernel
// without seccomp user notification and ADDFD (Linux 5.9). Sets no-new-privileges and,
// once the supervisor has its listener, cannot be undone. Not part of the interface the
// relay's other platforms offer.
int sandbox_prepare(const char* profile);

// 1 when `pid` is the calling process, `operation` is null, `type` is 0 and the kernel shows
// our filter in force with no-new-privileges; else 0.
int sandbox_check(pid_t pid, const char* operation, int type, ...);
}

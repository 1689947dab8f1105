// The sandbox interface the relay looks up by name at run time, provided on Linux by
// Landlock and a seccomp filter.
#pragma once

#include <cstdint>
#include <sys/types.h>

extern "C" {

// Applies a profile to the calling process for the rest of its life. Understands exactly
// "(version 1)", "(deny default)" and "(allow network-outbound" with (remote tcp "*:PORT")
// filters; anything else fails without applying anything. 0 on success.
int sandbox_init_with_parameters(const char* profile, std::uint64_t flags,
                                 const char* const parameters[], char** errorbuf);

// 1 when `pid` is the calling process and the kernel shows our filter in force; else 0.
int sandbox_check(pid_t pid, const char* operation, int type, ...);
}

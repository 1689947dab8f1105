// The relay's seccomp program as the build compiled it from the policy table, with the
// process's own id still to be filled in, and the connect supervisor's. Defined by a
// source the build generates.
#pragma once

#include <cstdint>
#include <linux/filter.h>
#include <span>

namespace ostrel::sandbox {

std::span<const sock_filter> precompiledProgram();

// The instructions of the program whose constant is the process's own id.
std::span<const std::uint16_t> ownProcessSlots();

// The connect supervisor's program, complete as it is.
std::span<const sock_filter> precompiledSupervisorProgram();

}  // namespace ostrel::sandbox

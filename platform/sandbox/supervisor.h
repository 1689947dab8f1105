// The connect supervisor: a child process that holds the listener for the relay's connect
// calls and keeps the profile's ports where Landlock cannot (no Landlock, or an ABI below
// kLandlockNetworkAbi).
#pragma once

#include <cstdint>
#include <span>

namespace ostrel::sandbox {

// Starts the supervisor for `ports` and sends this process's connect calls to it. True
// once the supervisor runs confined (its own seccomp allow-list, Landlock's file rules
// where the kernel has them, no-new-privileges, not dumpable) with the listener, and this
// process holds neither the listener nor anything that reaches the supervisor. Needs a
// single-threaded caller that may still create a process (before RLIMIT_NPROC 0); sets
// no-new-privileges. Irreversible from the filter on: a failure after it leaves connect
// calls without an answer (they fail with ENOSYS), which the caller must treat as not
// confined.
bool connectSupervisorStarted(std::span<const std::uint16_t> ports);

}  // namespace ostrel::sandbox

// The connect supervisor: a child process that holds the listener for the relay's connect
// calls and keeps the profile's ports where Landlock cannot (no Landlock, or an ABI below
// kLandlockNetworkAbi).
#pragma once

#include <cstdint>
#include <span>

namespace ostrel::sandbox {

// Starts the supervisor for `ports` and sends this process's connect calls to it. True
// once the kernel has given this process a listener that can place descriptors and the
// listener is on its way to the supervisor; this process then holds neither the listener
// nor anything that reaches the supervisor. The supervisor confines itself (its own
// seccomp allow-list, Landlock's file rules where the kernel has them, no-new-privileges,
// not dumpable) before it serves a call, or exits, and the connects then fail with ENOSYS.
// Needs a single-threaded caller that may still create a process (before RLIMIT_NPROC 0);
// sets no-new-privileges. Irreversible from the filter on.
bool connectSupervisorStarted(std::span<const std::uint16_t> ports);

}  // namespace ostrel::sandbox

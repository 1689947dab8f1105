// Landlock half of the sandbox: no filesystem access at all, TCP connect only to the
// listed ports, no TCP bind, and (where the kernel has scopes) no abstract Unix sockets or
// signals beyond the sandbox.
#pragma once

#include <cstdint>
#include <vector>

#include "common/unique_fd.h"

namespace ostrel::sandbox {

// What each ABI gives, and what is knowingly given up without it:
//   0    no Landlock: files are refused by seccomp alone, and the profile's ports are held
//        by the connect supervisor (supervisor.h) where the kernel has seccomp user
//        notification with ADDFD (Linux 5.9); without that the sandbox refuses to apply;
//   1-3  filesystem rights only: the ports are held by the connect supervisor as above;
//   4    TCP bind/connect by port; no device-ioctl right and no scopes: the seccomp filter
//        refuses ioctl and every open, kills AF_UNIX sockets and signals to other processes;
//   5    adds the device-ioctl right;
//   6    adds the abstract-Unix-socket and signal scopes: everything is enforced twice;
//   7+   audit-logging flags only; defaults kept. Rights of later ABIs are not known here
//        and stay unhandled by Landlock; seccomp still refuses every path-based call.
// The first ABI that can restrict TCP ports.
inline constexpr int kLandlockNetworkAbi = 4;

// The Landlock ABI version the running kernel reports; 0 when Landlock is absent or off.
int landlockAbi();

// A ruleset for `abi` that handles every filesystem right of that ABI with no rule, handles
// TCP bind and connect with one connect rule per port, and scopes abstract Unix sockets and
// signals from ABI 6 on. Empty below kLandlockNetworkAbi or when the kernel refuses a step.
// With no ports, the same without the TCP part, from ABI 1 on: files only, for a process
// whose ports something else holds. Building it changes nothing about the calling process.
UniqueFd landlockRuleset(int abi, const std::vector<std::uint16_t>& connectPorts);

// Restricts the calling thread, irreversibly. Needs no-new-privileges set first.
bool landlockRestricted(int ruleset);

}  // namespace ostrel::sandbox

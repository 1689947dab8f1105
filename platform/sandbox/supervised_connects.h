// The supervisor's work: each connect call the relay makes is decided from one copy of its
// address and, where permitted, made by the supervisor on a socket of its own, which then
// takes the place of the relay's descriptor. The kernel never carries on with the relay's
// own call, so an address changed after the copy reaches nothing.
#pragma once

#include <cstdint>
#include <span>

namespace ostrel::sandbox {

// Serves `listener` until the relay is gone or the allowance below runs out. `memory` is
// the relay's /proc/PID/mem, opened by the relay itself. The first wait lasts as long as
// the relay takes to read its request; from the first call on every wait is charged to
// the relay's own allowances (kResolveTotal plus kExchangeTotal), and each connect waits at
// most the phase allowance of the step that makes it.
void connectsServed(int listener, int memory, std::span<const std::uint16_t> ports);

}  // namespace ostrel::sandbox

#include "platform/sandbox/port_guard.h"

#include "platform/sandbox/landlock.h"

namespace ostrel::sandbox {

#if defined(OSTREL_SUPERVISED_CONNECT_FORCED)
// Compiled only into ostrel_sandbox_supervised, which only test targets link.
bool portsSupervised(int) { return true; }
#else
bool portsSupervised(int abi) { return abi < kLandlockNetworkAbi; }
#endif

}  // namespace ostrel::sandbox

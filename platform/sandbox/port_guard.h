// Which mechanism keeps the relay's connects to the profile's ports.
#pragma once

namespace ostrel::sandbox {

// True where the connect supervisor (supervisor.h) holds the ports, false where Landlock's
// port rules do: below kLandlockNetworkAbi, Landlock absent included. Test builds of the
// sandbox made to exercise the supervisor answer true on every kernel; no other build can.
bool portsSupervised(int abi);

}  // namespace ostrel::sandbox

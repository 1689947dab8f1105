#pragma once

#include <sys/resource.h>

namespace ostrel::tavrin {

// SIGXFSZ ignored, the sandbox prepared (where a process must check the ports, it is started
// while the process limit still allows one), zero process and core-file limits, the
// file-size limit of confinedFileSize, then the sandbox profile that allows only outgoing
// TCP to ports 443 and 53; true only when the platform confirms the confinement.
bool confineBeforeFirstByte();

// The file-size limit a confined relay runs under, soft and hard alike: 0 when neither
// standard output nor standard error is a regular file; otherwise where the farther of
// them ends now plus the answer record and the longest status line, so that the relay's
// own output gets through and no file can grow by more. Never above the hard limit it was
// given.
rlim_t confinedFileSize();

}  // namespace ostrel::tavrin

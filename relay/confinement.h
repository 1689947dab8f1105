#pragma once

namespace ostrel::tavrin {

// SIGXFSZ ignored, zero process, core-file and file-size limits, then the sandbox profile that
// allows only outgoing TCP to ports 443 and 53; true only when the platform confirms the
// confinement.
bool confineBeforeFirstByte();

}  // namespace ostrel::tavrin

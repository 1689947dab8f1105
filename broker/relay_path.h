// Where the relay lies: beside the broker's own executable, symbolic links resolved.
#pragma once

#include <cstddef>

namespace ostrel::starter {

inline constexpr std::size_t kPathBuffer = 1024;
inline constexpr char kRelayName[] = "ostrel-tavrin";

// The running executable's path as the system reports it, NUL-terminated; false when the
// path with its terminator does not fit the buffer.
bool executablePath(char (&path)[kPathBuffer]);

// Cuts `resolved` (an absolute path without symbolic links) at its last "/" and writes
// "<directory>/ostrel-tavrin" into `relay`. False when there is no "/" or only the first
// character is one (an executable in the root directory), or when the result would not
// fit in 1023 bytes.
bool relayPathBeside(char (&resolved)[kPathBuffer], char (&relay)[kPathBuffer]);

}  // namespace ostrel::starter

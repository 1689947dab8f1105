// How a process tells the relay's seccomp filter from none and from another runtime's.
#pragma once

#include <cerrno>

namespace ostrel::sandbox {

// The filter answers this otherwise unused prctl option with kMarkerErrno, so that a
// process can tell our filter from none (EINVAL) and from another runtime's filter.
inline constexpr int kMarkerOption = 0x6f73746c;
inline constexpr int kMarkerErrno = ENOTRECOVERABLE;

}  // namespace ostrel::sandbox

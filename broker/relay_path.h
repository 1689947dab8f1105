// Where the relay lies: beside the broker's own executable as it was when the broker
// started, symbolic links resolved.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ostrel::starter {

inline constexpr std::size_t kLongestRelayPath = 1023;
inline constexpr char kRelayName[] = "ostrel-tavrin";

// "<directory>/ostrel-tavrin" for an executable's absolute path without symbolic links,
// cut at its last "/". Empty when there is no "/" or only the first character is one (an
// executable in the root directory), or when the result would exceed kLongestRelayPath.
std::string relayPathBeside(std::string_view executable);

// The relay's path beside this process's executable, read once from a trusted procfs
// (common/procfs.h). Empty when procfs is not trusted, the executable's path does not fit,
// or the executable has already been replaced.
std::string relayPathOfThisProcess();

}  // namespace ostrel::starter

// The signing tool's commands. Each returns the process exit status: 0 on success, 1 when
// the command fails or the file is refused, 64 for a usage error.
#pragma once

#include <string_view>
#include <vector>

namespace ostrel::codesign_tool {

inline constexpr int kDone = 0;
inline constexpr int kFailed = 1;
inline constexpr int kUsage = 64;

int signCommand(const std::vector<std::string_view>& args);
int verifyCommand(const std::vector<std::string_view>& args);
int displayCommand(const std::vector<std::string_view>& args);

}  // namespace ostrel::codesign_tool

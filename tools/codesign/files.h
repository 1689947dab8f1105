// File input and output of the signing tool.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <sys/types.h>

namespace ostrel::codesign_tool {

// The whole contents of a small text file (keys, certificates), at most 1 MiB.
std::optional<std::string> textOf(const std::string& path);

// The permission bits of the file at path.
std::optional<mode_t> modeOf(const std::string& path);

// Writes `bytes` to a new file beside `path`, flushes it, and renames it over `path`, so
// that `path` holds either its old contents or all of the new ones.
bool replacedAtomically(const std::string& path, std::span<const std::uint8_t> bytes, mode_t mode);

}  // namespace ostrel::codesign_tool

// Reads a whole program file into memory, so that every check sees one snapshot.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace ostrel::codesign {

inline constexpr std::uint64_t kMaxImageSize = 512ull * 1024 * 1024;

// The bytes of the regular file at `path` (symbolic links followed, as exec follows
// them); nothing when it cannot be opened, is not a regular file, exceeds kMaxImageSize
// or changes size while read.
std::optional<std::vector<std::uint8_t>> imageBytes(const char* path);

}  // namespace ostrel::codesign

// Reads a whole program file into memory, so that every check sees one snapshot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace ostrel::codesign {

inline constexpr std::uint64_t kMaxImageSize = 512ull * 1024 * 1024;

// A file's bytes as read once; `bytes` owns exactly `size` of them.
struct Image {
  std::unique_ptr<std::uint8_t[]> bytes;
  std::size_t size = 0;

  std::span<const std::uint8_t> view() const { return {bytes.get(), size}; }
};

// The bytes of the regular file at `path` (symbolic links followed, as exec follows
// them); nothing when it cannot be opened, is not a regular file, exceeds kMaxImageSize
// or changes size while read. The memory is not cleared before the read fills it.
std::optional<Image> imageRead(const char* path);

// The same bytes as a vector, for callers that edit or keep them.
std::optional<std::vector<std::uint8_t>> imageBytes(const char* path);

}  // namespace ostrel::codesign

// Reads a whole program file into memory, so that every check sees one snapshot; or copies
// it into a sealed file of its own, so that what is checked is what runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "common/unique_fd.h"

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

// The same from an open descriptor, read from its start whatever its offset.
std::optional<Image> imageRead(int fd);

// The same bytes as a vector, for callers that edit or keep them.
std::optional<std::vector<std::uint8_t>> imageBytes(const char* path);

// The seals that make a copy immutable: no write, no change of size, no change of seals.
inline constexpr int kImageSeals = F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;

// The bytes of a file that carries kImageSeals, mapped rather than read: they cannot change
// while mapped. Unmapped when the object goes.
struct SealedView {
  SealedView() = default;
  SealedView(const SealedView&) = delete;
  SealedView& operator=(const SealedView&) = delete;
  SealedView(SealedView&& other) noexcept : bytes(other.bytes) { other.bytes = {}; }
  // The mapping held before goes with `other`.
  SealedView& operator=(SealedView&& other) noexcept {
    std::swap(bytes, other.bytes);
    return *this;
  }
  ~SealedView();
  std::span<const std::uint8_t> bytes;
};

// The view of `fd` when it is a regular file within kMaxImageSize carrying kImageSeals;
// nothing otherwise.
std::optional<SealedView> sealedView(int fd);

// A copy of the regular file open as `source`, in an anonymous memory file named `name`
// (what the process that executes it is called) that is
// executable, close-on-exec and carries kImageSeals: from the moment it is returned no
// one, this process included, can change a byte of it. Invalid when the source is not a
// regular file, exceeds kMaxImageSize, changes size while copied, or the copy cannot be
// made or sealed.
UniqueFd sealedCopy(int source, const char* name);

}  // namespace ostrel::codesign

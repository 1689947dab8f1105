// The layout of a signed file: the code exactly as built, then a DER CMS SignedData, then a
// fixed 32-byte trailer that must end the file:
//
//   code length       8 bytes, big-endian
//   signature length  4 bytes, big-endian
//   format version    2 bytes, big-endian, 1
//   reserved          2 bytes, zero
//   magic             16 bytes, kSignatureMagic
//
// Any byte added, removed or inserted anywhere breaks the sum of the lengths, so such a
// file reads as unsigned or malformed, never as signed code of another length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace ostrel::codesign {

inline constexpr std::string_view kSignatureMagic = "~ostrel-codesig~";
inline constexpr std::size_t kTrailerSize = 32;
inline constexpr std::size_t kMaxSignatureSize = 64 * 1024;

struct SignedLayout {
  std::span<const std::uint8_t> code;
  std::span<const std::uint8_t> signature;
};

// True when the bytes end with the signature magic, whatever else they hold.
bool carriesSignatureBlock(std::span<const std::uint8_t> bytes);

// The code and signature of a file whose trailer is exact; nothing otherwise.
std::optional<SignedLayout> signedLayout(std::span<const std::uint8_t> bytes);

// The code followed by the signature block for it.
std::vector<std::uint8_t> signedFile(std::span<const std::uint8_t> code,
                                     std::span<const std::uint8_t> signature);

}  // namespace ostrel::codesign

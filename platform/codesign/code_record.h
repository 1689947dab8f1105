// The small typed record a signature covers, instead of the code itself:
//
//   magic               8 bytes, kRecordMagic
//   version             2 bytes, big-endian, 1
//   digest algorithm    2 bytes, big-endian, 1 = SHA-256
//   code length         8 bytes, big-endian
//   code digest         32 bytes
//   identifier length   2 bytes, big-endian, 1 to 255
//   identifier          that many bytes: letters, digits, '.', '-', '_'
//
// The record is exactly this long; anything else is not a record.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::codesign {

inline constexpr std::string_view kRecordMagic = "ostrcode";

struct CodeRecord {
  std::uint64_t codeLength = 0;
  std::array<std::uint8_t, 32> digest{};
  std::string identifier;
};

// True for 1 to 255 letters, digits, '.', '-' and '_'.
bool identifierWellFormed(std::string_view identifier);

// The record describing `code` under `identifier`; nothing when the identifier is not
// well formed or hashing fails.
std::optional<CodeRecord> recordFor(std::span<const std::uint8_t> code,
                                    std::string_view identifier);

std::vector<std::uint8_t> encoded(const CodeRecord& record);

// The record the bytes hold exactly; nothing for any deviation.
std::optional<CodeRecord> decodedRecord(std::span<const std::uint8_t> bytes);

// True when the record's length and digest are those of `code`.
bool describes(const CodeRecord& record, std::span<const std::uint8_t> code);

}  // namespace ostrel::codesign

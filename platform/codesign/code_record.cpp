/*
 * Makes, writes and reads the record that a signature covers, and checks code against it.
 * recordFor hashes the code into a CodeRecord, encoded lays it out as bytes, decodedRecord takes
 * such bytes back under strict checks, and describes hashes code again to compare. The writer's
 * field order and the reader's offsets state the same layout separately, so they must change
 * together.
 */
#include "platform/codesign/code_record.h"

#include <algorithm>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "platform/codesign/big_endian.h"

namespace ostrel::codesign {

namespace {

constexpr std::uint16_t kRecordVersion = 1;
constexpr std::uint16_t kSha256 = 1;
// The 54 bytes before the identifier, in field order; the running sums 8, 10, 12, 20 and 52 are
// the offsets decodedRecord reads at.
constexpr std::size_t kFixedSize = 8 + 2 + 2 + 8 + 32 + 2;

bool identifierCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

std::optional<std::array<std::uint8_t, 32>> sha256(std::span<const std::uint8_t> code) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int size = 0;
  if (EVP_Digest(code.data(), code.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1)
    return std::nullopt;
  if (size != digest.size()) return std::nullopt;
  return digest;
}

}  // namespace

bool identifierWellFormed(std::string_view identifier) {
  return !identifier.empty() && identifier.size() <= 255 &&
         std::all_of(identifier.begin(), identifier.end(), identifierCharacter);
}

std::optional<CodeRecord> recordFor(std::span<const std::uint8_t> code,
                                    std::string_view identifier) {
  if (!identifierWellFormed(identifier)) return std::nullopt;
  const auto digest = sha256(code);
  if (!digest) return std::nullopt;
  return CodeRecord{code.size(), *digest, std::string(identifier)};
}

// Does not check the identifier: a size over 65535 would lose its high bits in the two-byte field.
std::vector<std::uint8_t> encoded(const CodeRecord& record) {
  std::vector<std::uint8_t> out(kRecordMagic.begin(), kRecordMagic.end());
  appendBigEndian(out, kRecordVersion, 2);
  appendBigEndian(out, kSha256, 2);
  appendBigEndian(out, record.codeLength, 8);
  out.insert(out.end(), record.digest.begin(), record.digest.end());
  appendBigEndian(out, record.identifier.size(), 2);
  out.insert(out.end(), record.identifier.begin(), record.identifier.end());
  return out;
}

std::optional<CodeRecord> decodedRecord(std::span<const std::uint8_t> bytes) {
  // Must come first: the fixed offsets below are valid only with 54 bytes present, and the later
  // subtraction would wrap.
  if (bytes.size() < kFixedSize) return std::nullopt;
  if (!std::equal(kRecordMagic.begin(), kRecordMagic.end(), bytes.begin())) return std::nullopt;
  if (bigEndian(bytes.subspan(8, 2)) != kRecordVersion) return std::nullopt;
  if (bigEndian(bytes.subspan(10, 2)) != kSha256) return std::nullopt;
  CodeRecord record;
  record.codeLength = bigEndian(bytes.subspan(12, 8));
  std::copy_n(bytes.begin() + 20, 32, record.digest.begin());
  const std::uint64_t identifierLength = bigEndian(bytes.subspan(52, 2));
  // Equality refuses both cut and trailing bytes: with a stated length of 3, only 57 bytes in all
  // pass.
  if (bytes.size() - kFixedSize != identifierLength) return std::nullopt;
  record.identifier.assign(bytes.begin() + kFixedSize, bytes.end());
  // The two-byte length can state 0 or more than 255; both are refused here.
  if (!identifierWellFormed(record.identifier)) return std::nullopt;
  return record;
}

bool describes(const CodeRecord& record, std::span<const std::uint8_t> code) {
  if (record.codeLength != code.size()) return false;
  const auto digest = sha256(code);
  // A failed hash counts as no match.
  return digest && CRYPTO_memcmp(digest->data(), record.digest.data(), digest->size()) == 0;
}

}  // namespace ostrel::codesign

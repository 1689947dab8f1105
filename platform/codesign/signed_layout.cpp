/*
 * Joins code, signature and trailer into a signed file and takes such a file apart again.
 * signedFile writes the trailer that signedLayout reads back from the end, and the two must agree
 * on its fields and widths. The spans that signedLayout returns point into the caller's bytes,
 * which must outlive them.
 */
#include "platform/codesign/signed_layout.h"

#include <algorithm>

#include "platform/codesign/big_endian.h"

namespace ostrel::codesign {

namespace {

constexpr std::uint16_t kFormatVersion = 1;

}  // namespace

bool carriesSignatureBlock(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kSignatureMagic.size()) return false;
  return std::equal(kSignatureMagic.begin(), kSignatureMagic.end(),
                    bytes.end() - static_cast<std::ptrdiff_t>(kSignatureMagic.size()));
}

std::optional<SignedLayout> signedLayout(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kTrailerSize || !carriesSignatureBlock(bytes)) return std::nullopt;
  const auto trailer = bytes.subspan(bytes.size() - kTrailerSize);
  const std::uint64_t codeLength = bigEndian(trailer.subspan(0, 8));
  const std::uint64_t signatureLength = bigEndian(trailer.subspan(8, 4));
  if (bigEndian(trailer.subspan(12, 2)) != kFormatVersion) return std::nullopt;
  if (bigEndian(trailer.subspan(14, 2)) != 0) return std::nullopt;
  if (signatureLength == 0 || signatureLength > kMaxSignatureSize) return std::nullopt;
  // The order of these tests keeps the unsigned subtractions from wrapping: the size is known to
  // be at least 32, and this line makes room for the signature before the next one subtracts it. A
  // file of 1132 bytes with a signature of 100 must therefore state a code length of 1000.
  if (signatureLength > bytes.size() - kTrailerSize) return std::nullopt;
  if (codeLength != bytes.size() - kTrailerSize - signatureLength) return std::nullopt;
  return SignedLayout{bytes.subspan(0, codeLength), bytes.subspan(codeLength, signatureLength)};
}

std::vector<std::uint8_t> signedFile(std::span<const std::uint8_t> code,
                                     std::span<const std::uint8_t> signature) {
  std::vector<std::uint8_t> out;
  out.reserve(code.size() + signature.size() + kTrailerSize);
  out.insert(out.end(), code.begin(), code.end());
  out.insert(out.end(), signature.begin(), signature.end());
  appendBigEndian(out, code.size(), 8);
  appendBigEndian(out, signature.size(), 4);
  appendBigEndian(out, kFormatVersion, 2);
  appendBigEndian(out, 0, 2);
  out.insert(out.end(), kSignatureMagic.begin(), kSignatureMagic.end());
  return out;
}

}  // namespace ostrel::codesign

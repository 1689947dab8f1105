// The CMS SignedData of a signed file, accepted only in the one form the signer makes:
// nothing in it can change without the signing key.
#pragma once

#include <cstdint>
#include <span>

#include "platform/codesign/openssl_handles.h"
#include "platform/codesign/refusal.h"

namespace ostrel::codesign {

// The bytes, parsed, when they are exactly
//
//   ContentInfo { signedData, SignedData {
//     version 1, digestAlgorithms { sha256 },
//     encapContentInfo { data, content },
//     certificates [0] { the leaf, the intermediate } (DER order, nothing else),
//     signerInfos { SignerInfo {
//       version 1, issuerAndSerialNumber of the leaf as the leaf states them,
//       sha256, ecdsa-with-SHA256 (both without parameters),
//       signature: DER ECDSA-Sig-Value with low s under the leaf's key } } } }
//
// in DER: no signed or unsigned attributes, no revocation information, no other
// certificate choice. `refusal` says what differs when `cms` is null. Nothing is verified
// here: which carried certificate is the leaf is only what the block claims.
struct SignatureBlock {
  CmsPtr cms;
  X509Ptr leaf;
  X509Ptr intermediate;
  Refusal refusal = Refusal::kMalformedSignature;
};
SignatureBlock checkedBlock(std::span<const std::uint8_t> bytes);

// checkedBlock's SignedData, or null.
CmsPtr canonicalSignedData(std::span<const std::uint8_t> bytes);

// The embedded content, not verified; empty span when absent.
std::span<const std::uint8_t> unverifiedContent(CMS_ContentInfo* cms);

}  // namespace ostrel::codesign

// The CMS SignedData of a signed file, accepted only in the one form the signer makes:
// nothing in it can change without the signing key.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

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
//       version 1, issuerAndSerialNumber of the leaf as the leaf states them, sha256,
//       signedAttrs [0] { (DER order)
//         contentType { data },
//         messageDigest { SHA-256 of the content },
//         signingCertificateV2 { { ESSCertIDv2 { SHA-256 of the leaf },
//                                  ESSCertIDv2 { SHA-256 of the intermediate } } } },
//       ecdsa-with-SHA256 (both algorithms without parameters),
//       signature: DER ECDSA-Sig-Value with low s under the leaf's key } } } }
//
// in DER: hash algorithms of the certificate ids left at their default (sha256), no
// issuerSerial, no policies, no other signed attribute (no signing time: the signature
// depends on the content and the identity alone), no unsigned attributes, no revocation
// information, no other certificate choice. The signing-certificate attribute binds the
// carried certificates: changing either (even to the twin of its issuer's ECDSA signature)
// changes what the signer signed. `refusal` says what differs when `cms` is null. Nothing
// is verified here: which carried certificate is the leaf is only what the block claims.
struct SignatureBlock {
  CmsPtr cms;
  X509Ptr leaf;
  X509Ptr intermediate;
  Refusal refusal = Refusal::kMalformedSignature;
};
SignatureBlock checkedBlock(std::span<const std::uint8_t> bytes);

// The signed attributes of that form for `content`, the leaf and `chain` (the intermediate
// alone; other chains give blocks that checkedBlock refuses, for tests), encoded as they are
// signed (a DER SET OF); empty on failure.
std::vector<std::uint8_t> signedAttributes(std::span<const std::uint8_t> content, X509* leaf,
                                           std::span<X509* const> chain);

// That form itself, with `signature` over signedAttributes(); empty on failure.
std::vector<std::uint8_t> canonicalBlock(std::span<const std::uint8_t> content, X509* leaf,
                                         std::span<X509* const> chain,
                                         std::span<const std::uint8_t> signature);

// True when OpenSSL, which parses and encodes independently of the encoder above, decodes
// `bytes` as exactly one ContentInfo and encodes it again to the very same bytes: a fault
// in that encoder, mirrored in the comparison checkedBlock makes with it, cannot pass both.
// checkedBlock requires it of every block it accepts.
bool reencodedIdentically(std::span<const std::uint8_t> bytes);

// checkedBlock's SignedData, or null.
CmsPtr canonicalSignedData(std::span<const std::uint8_t> bytes);

// The embedded content, not verified; empty span when absent.
std::span<const std::uint8_t> unverifiedContent(CMS_ContentInfo* cms);

}  // namespace ostrel::codesign

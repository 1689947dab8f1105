// The CMS SignedData of a signed file, accepted only in the one shape the signer makes.
#pragma once

#include <cstdint>
#include <span>

#include "platform/codesign/openssl_handles.h"

namespace ostrel::codesign {

// The SignedData when the bytes are its canonical DER encoding (re-encoding gives them back
// exactly) and it has embedded id-data content, exactly one signer using SHA-256, one to
// eight certificates and no revocation lists; null otherwise. Nothing is verified here.
CmsPtr canonicalSignedData(std::span<const std::uint8_t> bytes);

// The embedded content, not verified; empty span when absent.
std::span<const std::uint8_t> unverifiedContent(CMS_ContentInfo* cms);

}  // namespace ostrel::codesign

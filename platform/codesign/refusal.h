// Why a signed file is refused: the format checks and the verification share these.
#pragma once

#include <string>

namespace ostrel::codesign {

enum class Refusal {
  kNone,
  kUnreadable,
  kNotSigned,
  kMalformedBlock,
  kMalformedImage,
  kMalformedSignature,
  kSignerCount,
  kUnsignedAttributes,
  kSignedAttributes,
  kCertificatesUnbound,
  kCertificateSet,
  kRevocationInformation,
  kHighS,
  kNonCanonicalSignature,
  kUntrusted,
  kMalformedRecord,
  kCodeAltered,
  kNotForCodeSigning,
  kAnchorMismatch,
  kExtensionMissing,
  kOrganisationalUnitMismatch,
  kIdentifierMismatch,
};

// A refusal with what the library that refused said, when it said something: OpenSSL's
// reason for a chain it would not build ("invalid CA certificate"), for example.
struct Verdict {
  Refusal refusal = Refusal::kNone;
  std::string reason;  // empty when the refusal says it all
};

}  // namespace ostrel::codesign

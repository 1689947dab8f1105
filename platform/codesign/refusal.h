// Why a signed file is refused: the format checks and the verification share these.
#pragma once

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

}  // namespace ostrel::codesign

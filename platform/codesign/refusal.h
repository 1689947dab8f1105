// Why a signed file is refused: the format checks and the verification share these.
#pragma once

namespace ostrel::codesign {

enum class Refusal {
  none,
  unreadable,
  notSigned,
  malformedBlock,
  malformedImage,
  malformedSignature,
  signerCount,
  unsignedAttributes,
  certificateSet,
  revocationInformation,
  highS,
  nonCanonicalSignature,
  untrusted,
  malformedRecord,
  codeAltered,
  notForCodeSigning,
  anchorMismatch,
  extensionMissing,
  organisationalUnitMismatch,
  identifierMismatch,
};

}  // namespace ostrel::codesign

// Whether the bytes of a signed file satisfy a compiled requirement, and if not, why.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/codesign/refusal.h"
#include "platform/codesign/requirement.h"

namespace ostrel::codesign {

// What the refusal means, as one lower-case phrase.
std::string_view described(Refusal refusal);

// What the verdict means, as one lower-case line: described(), then the reason if any.
std::string explained(const Verdict& verdict);

// Refusal::kNone when the file is validly signed and satisfies the requirement:
// - the trailer ends the file exactly and the code before the block is a well-formed ELF
//   image lying wholly before it;
// - the block is the one canonical SignedData of its signer (signature_block.h), and its
//   signature verifies by the chain leaf, intermediate, anchor: the two certificates it
//   carries, up to the requirement's anchor, the only trusted certificate, and its
//   signing-certificate attribute names the chain's leaf and intermediate;
//   certificate validity times are not checked (a signed program does not stop being
//   the signed program when its certificate expires); an unknown critical extension
//   fails the chain, except the two code-signing marker extensions;
// - the signed record gives the code's exact length and SHA-256, the leaf may sign code
//   (extended key usage codeSigning), and every clause holds over the chain that
//   verification built (position 1 is the certificate that issued the leaf there).
// The verdict carries OpenSSL's reason when the chain does not verify.
Verdict verdictFor(std::span<const std::uint8_t> file, const Requirement& requirement);

// verdictFor's refusal alone.
Refusal refusalFor(std::span<const std::uint8_t> file, const Requirement& requirement);

}  // namespace ostrel::codesign

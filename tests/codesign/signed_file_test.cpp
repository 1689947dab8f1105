// Signed and tampered files against the relay requirement, each accepted or refused for
// the reason that applies. The anchor is a test root made here; the code is the probe.
#include <gtest/gtest.h>

#include <cstring>
#include <elf.h>
#include <functional>

#include "broker/relay_requirement.h"
#include "platform/codesign/requirement.h"
#include "platform/codesign/signed_layout.h"
#include "platform/codesign/verification.h"
#include "tests/fixtures/codesign/pki.h"

namespace {

namespace fixture = ostrel::test::codesign;
using ostrel::codesign::Refusal;
using Bytes = std::vector<std::uint8_t>;

const std::string kTeam(ostrel::config::kTeamIdentifier);
const std::string kIdentifier(ostrel::config::kRelayIdentifier);

// Holds the keys, the unsigned probe and the requirement, and signs on demand. The requirement
// reads pki, so pki has to stay declared above it.
struct World {
  fixture::Pki pki = fixture::developerPki(kTeam);
  Bytes code = fixture::bytesOf(fixture::probePath());
  // Compiles the relay requirement with the test root as its anchor, so files signed by keys made
  // in this process can be accepted.
  ostrel::codesign::RequirementPtr requirement =
      ostrel::codesign::compiledAgainst(ostrel::relayRequirement(), pki.root.certPem);

  Bytes valid() const {
    // Each call signs anew, and the ECDSA nonce is random, so two calls do not give the same
    // bytes. The cases keep one result in a variable before they measure or cut it.
    return fixture::signedBytes(code, kIdentifier, pki.leaf, {&pki.intermediate});
  }

  // Signed by a leaf made with `leaf` options under this world's intermediate.
  Bytes leafSigned(const fixture::CertificateOptions& leaf) const {
    // Uses the signer that checks its input, so a leaf it would not sign gives an empty file. The
    // test below asserts that such a file is not empty before it asks for a verdict.
    const auto issued = fixture::issued(leaf, &pki.intermediate);
    return fixture::signedBytes(code, kIdentifier, issued, {&pki.intermediate});
  }

  // Signed through an intermediate made with `intermediate` options under this world's root.
  Bytes intermediateSigned(const fixture::CertificateOptions& intermediate,
                           const fixture::CertificateOptions& leaf) const {
    // The leaf has to be issued by this new intermediate and not by the world's, and the same
    // intermediate is carried; otherwise the chain would break for a reason the case does not mean
    // to test.
    const auto ca = fixture::issued(intermediate, &pki.root);
    const auto issued = fixture::issued(leaf, &ca);
    return fixture::signedBytes(code, kIdentifier, issued, {&ca});
  }
};

const World& world() {
  // Made at first use and kept, so all cases share one root and one compiled requirement.
  static const World instance;
  return instance;
}

Bytes flipped(Bytes bytes, std::size_t offset) {
  // Changes one bit and keeps the length, so offsets counted from either end stay valid. at()
  // throws when the offset lies outside the file.
  bytes.at(offset) ^= 0x01;
  return bytes;
}

// The signature's outer length rewritten in a longer form than DER allows.
Bytes nonCanonical(const Bytes& file) {
  // The layout is used without a check, so `file` must be a properly signed one.
  const auto layout = ostrel::codesign::signedLayout(file);
  Bytes signature(layout->signature.begin(), layout->signature.end());
  EXPECT_EQ(signature[1], 0x82);
  // Turns 30 82 hh ll into 30 83 00 hh ll: three length octets, the first of them zero, for the
  // same value.
  signature[1] = 0x83;
  signature.insert(signature.begin() + 2, 0x00);
  // The file is put together anew from the code and the longer signature. Inserting the octet into
  // the finished file would instead leave its recorded layout out of step, and the refusal would
  // be for a malformed block.
  return ostrel::codesign::signedFile(layout->code, signature);
}

// Changes one entry of an ELF table in a copy of the code. The offset is not checked, so the table
// and the index must lie inside the image.
template <typename Header>
Bytes withElfEntry(Bytes code, std::uint64_t tableOffset, std::size_t index,
                   const std::function<void(Header&)>& change) {
  Header header;
  // Entries are taken to be as large as the header type. Section 1, for example, starts 64 bytes
  // after e_shoff, because an Elf64_Shdr has 64 bytes.
  const std::size_t at = tableOffset + index * sizeof header;
  // Copied out and back with memcpy because a byte buffer at an offset read from the file need not
  // be aligned for the structure.
  std::memcpy(&header, code.data() + at, sizeof header);
  change(header);
  std::memcpy(code.data() + at, &header, sizeof header);
  return code;
}

Elf64_Ehdr elfHeader(const Bytes& code) {
  Elf64_Ehdr header;
  // Reads the first 64 bytes, so the code must be at least that long.
  std::memcpy(&header, code.data(), sizeof header);
  return header;
}

struct Case {
  const char* name;
  std::function<Bytes()> file;
  Refusal expected;
};

// The groups go from accepted files through the file's bytes and the code image to the signer.
// Where a case breaks one thing, the rest is kept valid so that the expected reason is the one
// that applies.
const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      // accepted
      {"valid", [] { return world().valid(); }, Refusal::kNone},
      {"markers not critical",
       [] {
         auto intermediate = fixture::intermediateOptions();
         auto leaf = fixture::leafOptions(kTeam);
         // Accepted like the default form, so a marker counts by its presence and not by its
         // critical flag.
         intermediate.markersCritical = leaf.markersCritical = false;
         return world().intermediateSigned(intermediate, leaf);
       },
       Refusal::kNone},
      // Certificate validity times are deliberately not checked.
      {"expired leaf and intermediate",
       [] {
         auto intermediate = fixture::intermediateOptions();
         auto leaf = fixture::leafOptions(kTeam);
         // The values are days counted from now: both certificates became valid 3000 days ago and
         // ran out yesterday.
         intermediate.validFromDays = leaf.validFromDays = -3000;
         intermediate.validUntilDays = leaf.validUntilDays = -1;
         return world().intermediateSigned(intermediate, leaf);
       },
       Refusal::kNone},
      {"leaf not yet valid",
       [] {
         auto leaf = fixture::leafOptions(kTeam);
         leaf.validFromDays = 30;
         return world().leafSigned(leaf);
       },
       Refusal::kNone},

      // the bytes of the file
      {"unsigned", [] { return world().code; }, Refusal::kNotSigned},
      {"empty", [] { return Bytes{}; }, Refusal::kNotSigned},
      {"byte appended",
       [] {
         auto file = world().valid();
         // The trailer is looked for at the very end. One extra byte shifts it, so the last 32
         // bytes no longer read as a trailer and the file counts as unsigned.
         file.push_back(0);
         return file;
       },
       Refusal::kNotSigned},
      {"truncated by one byte",
       [] {
         auto file = world().valid();
         file.pop_back();
         return file;
       },
       Refusal::kNotSigned},
      {"trailer alone",
       [] {
         auto file = world().valid();
         // The trailer takes the last 32 bytes. It is recognised even alone, so the answer is not
         // kNotSigned, but the code and signature it speaks for are not there.
         return Bytes(file.end() - 32, file.end());
       },
       Refusal::kMalformedBlock},
      {"byte inserted into the code",
       [] {
         auto file = world().valid();
         // The trailer at the end is untouched, so the file still counts as signed, but its size
         // is one more than the layout allows. That is found before the code's digest matters,
         // unlike the flipped bytes below, which keep the size.
         file.insert(file.begin() + 1000, 0);
         return file;
       },
       Refusal::kMalformedBlock},
      {"byte removed from the code",
       [] {
         auto file = world().valid();
         file.erase(file.begin() + 1000);
         return file;
       },
       Refusal::kMalformedBlock},
      {"trailer version changed",
       [] {
         auto file = world().valid();
         // Counting 19 from the end gives offset 13 within the 32-byte trailer. The rest of the
         // trailer still identifies the file as signed, so a wrong version is malformed and not
         // unsigned.
         return flipped(file, file.size() - 19);
       },
       Refusal::kMalformedBlock},
      {"code byte flipped", [] { return flipped(world().valid(), world().code.size() / 2); },
       Refusal::kCodeAltered},
      {"last code byte flipped", [] { return flipped(world().valid(), world().code.size() - 1); },
       Refusal::kCodeAltered},
      {"signature value byte flipped",
       [] {
         auto file = world().valid();
         // This is the last byte before the 32-byte trailer, where the signature value ends.
         // Flipping its lowest bit leaves the DER structure as it was, so the refusal comes from
         // the verification.
         return flipped(file, file.size() - 33);
       },
       Refusal::kUntrusted},
      {"non-canonical signature encoding", [] { return nonCanonical(world().valid()); },
       Refusal::kNonCanonicalSignature},

      // the code image
      {"not an ELF image",
       [] {
         const Bytes text(4096, 'x');
         // The checking signer refuses code that is not ELF, so the unchecked one is needed to get
         // a signed file whose image alone is wrong.
         return fixture::signedUnchecked(text, kIdentifier, world().pki.leaf,
                                         {&world().pki.intermediate});
       },
       Refusal::kMalformedImage},
      {"section reaching into the signature block",
       [] {
         const Bytes& code = world().code;
         const auto header = elfHeader(code);
         // The image is changed before it is signed, so the signature covers the changed bytes and
         // the digest is right. Changing a signed file would end in kCodeAltered.
         const Bytes changed =
             withElfEntry<Elf64_Shdr>(code, header.e_shoff, 1, [&](Elf64_Shdr& section) {
               // The type is set because a SHT_NOBITS section takes up no bytes in the file, and
               // its offset and size would then reach nothing. Entry 1 is used since entry 0 is
               // the reserved null section.
               section.sh_type = SHT_PROGBITS;
               // Starts 4 bytes before the end of the code and is 8 long, so its last 4 bytes
               // would come from the signature block.
               section.sh_offset = code.size() - 4;
               section.sh_size = 8;
             });
         return fixture::signedUnchecked(changed, kIdentifier, world().pki.leaf,
                                         {&world().pki.intermediate});
       },
       Refusal::kMalformedImage},
      {"segment reaching into the signature block",
       [] {
         const Bytes& code = world().code;
         const auto header = elfHeader(code);
         const Bytes changed =
             withElfEntry<Elf64_Phdr>(code, header.e_phoff, 0, [&](Elf64_Phdr& segment) {
               segment.p_offset = code.size() - 4;
               // Both sizes are set together, since a segment's size in memory may not be smaller
               // than its size in the file. The overrun of 4 bytes is then the fault left to find.
               segment.p_filesz = segment.p_memsz = 8;
             });
         return fixture::signedUnchecked(changed, kIdentifier, world().pki.leaf,
                                         {&world().pki.intermediate});
       },
       Refusal::kMalformedImage},

      // who signed
      {"self-signed (ad hoc) leaf",
       [] {
         // The null issuer makes the leaf sign itself. The world's intermediate is still carried,
         // so the number of certificates is right and the missing link to the anchor is what gets
         // refused.
         const auto leaf = fixture::issued(fixture::leafOptions(kTeam), nullptr);
         return fixture::signedUnchecked(world().code, kIdentifier, leaf,
                                         {&world().pki.intermediate});
       },
       Refusal::kUntrusted},
      {"another root with the same names",
       [] {
         const auto other = fixture::developerPki(kTeam);  // same names, other keys
         // This identity is complete and consistent in itself, so the checking signer accepts it;
         // it is just not the one the requirement is anchored to.
         return fixture::signedBytes(world().code, kIdentifier, other.leaf, {&other.intermediate});
       },
       Refusal::kUntrusted},
      {"intermediate missing from the signature",
       [] { return fixture::signedUnchecked(world().code, kIdentifier, world().pki.leaf, {}); },
       Refusal::kCertificateSet},
      {"unknown critical extension on the leaf",
       [] {
         auto leaf = fixture::leafOptions(kTeam);
         // X.509 has a verifier reject a critical extension that it does not handle. The same
         // extension without the critical flag would not by that rule stop the chain.
         leaf.unknownCriticalOid = "1.2.840.113635.100.6.1.14";
         return world().leafSigned(leaf);
       },
       Refusal::kUntrusted},
      {"intermediate not a CA",
       [] {
         auto intermediate = fixture::intermediateOptions();
         intermediate.authority = false;
         const auto ca = fixture::issued(intermediate, &world().pki.root);
         const auto leaf = fixture::issued(fixture::leafOptions(kTeam), &ca);
         // The chain is signed correctly throughout, but an issuer without CA authority may not
         // issue the leaf. The unchecked signer is used to get such a file made.
         return fixture::signedUnchecked(world().code, kIdentifier, leaf, {&ca});
       },
       Refusal::kUntrusted},
      {"leaf without codeSigning",
       [] {
         auto leaf = fixture::leafOptions(kTeam);
         // The chain still verifies, which is why the reason is not kUntrusted: the purpose of the
         // leaf is judged separately.
         leaf.codeSigning = false;
         return world().leafSigned(leaf);
       },
       Refusal::kNotForCodeSigning},
      {"intermediate without its marker",
       [] {
         auto intermediate = fixture::intermediateOptions();
         // The leaf keeps its own marker, so this case and the next each show that one missing
         // marker is enough to refuse.
         intermediate.intermediateMarker = false;
         return world().intermediateSigned(intermediate, fixture::leafOptions(kTeam));
       },
       Refusal::kExtensionMissing},
      {"leaf without its marker",
       [] {
         auto leaf = fixture::leafOptions(kTeam);
         leaf.applicationMarker = false;
         return world().leafSigned(leaf);
       },
       Refusal::kExtensionMissing},
      // The chain is exactly leaf, intermediate, anchor: the two carried certificates.
      {"leaf issued by the root itself",
       [] {
         // This leaf leads straight to the anchor, so its signatures would verify. It is refused
         // because a chain of two lacks the intermediate that the requirement puts its marker on.
         const auto leaf = fixture::issued(fixture::leafOptions(kTeam), &world().pki.root);
         return fixture::signedUnchecked(world().code, kIdentifier, leaf, {});
       },
       Refusal::kCertificateSet},
      {"marked decoy carried, real issuer unmarked",
       [] {
         auto unmarked = fixture::intermediateOptions();
         unmarked.intermediateMarker = false;
         const auto ca = fixture::issued(unmarked, &world().pki.root);
         const auto leaf = fixture::issued(fixture::leafOptions(kTeam), &ca);
         // The carried set does contain a marked intermediate, but that one did not issue the
         // leaf. Searching the set for a marker would be satisfied by it; limiting the set to two
         // certificates leaves no room for it.
         return fixture::signedUnchecked(world().code, kIdentifier, leaf,
                                         {&world().pki.intermediate, &ca});
       },
       Refusal::kCertificateSet},
      {"another team", [] { return world().leafSigned(fixture::leafOptions("OTHERTEAM1")); },
       Refusal::kOrganisationalUnitMismatch},
      {"team as a prefix", [] { return world().leafSigned(fixture::leafOptions(kTeam + "X")); },
       Refusal::kOrganisationalUnitMismatch},
      {"two organisational units",
       [] {
         auto leaf = fixture::leafOptions(kTeam);
         // The right team is still among the units, so finding a match is not enough: there must
         // be exactly one unit.
         leaf.organisationalUnits.push_back("OTHERTEAM1");
         return world().leafSigned(leaf);
       },
       Refusal::kOrganisationalUnitMismatch},
      {"the team twice",
       [] {
         auto leaf = fixture::leafOptions(kTeam);
         // Both values match here, so it is the number of units that is refused and not their
         // content.
         leaf.organisationalUnits.push_back(kTeam);
         return world().leafSigned(leaf);
       },
       Refusal::kOrganisationalUnitMismatch},
      {"no organisational unit",
       [] {
         auto leaf = fixture::leafOptions(kTeam);
         leaf.organisationalUnits.clear();
         return world().leafSigned(leaf);
       },
       Refusal::kOrganisationalUnitMismatch},
      {"another identifier",
       [] {
         // The identifier is well formed, so the signer takes it, and the file is validly signed
         // by the right team. The name alone fails the requirement.
         return fixture::signedBytes(world().code, "test.ostrel.other", world().pki.leaf,
                                     {&world().pki.intermediate});
       },
       Refusal::kIdentifierMismatch},
  };
  return table;
}

TEST(SignedFile, EachCaseAcceptedOrRefusedForItsReason) {
  ASSERT_NE(world().requirement, nullptr);
  // Some cases insert or remove a byte at offset 1000 and expect to hit the code, so the probe
  // must be longer than that.
  ASSERT_GT(world().code.size(), 1000u);
  for (const auto& c : cases()) {
    const Bytes file = c.file();
    // No bytes means that the signer refused, which would show up as a misleading kNotSigned.
    // Cases that expect kNotSigned are left out of the check because one of them is the empty file
    // itself.
    if (c.expected != Refusal::kNotSigned) {
      ASSERT_FALSE(file.empty()) << c.name;
    }
    const Refusal refusal = ostrel::codesign::refusalFor(file, *world().requirement);
    EXPECT_EQ(refusal, c.expected) << c.name << ": " << ostrel::codesign::described(refusal);
  }
}

// A chain that does not verify is refused with OpenSSL's reason and the certificate at fault,
// so that an operator can tell a wrong anchor from a wrong intermediate.
TEST(SignedFile, UntrustedChainsSayWhy) {
  const World& w = world();
  auto notCa = fixture::intermediateOptions();
  notCa.authority = false;
  const auto ca = fixture::issued(notCa, &w.pki.root);
  auto unknownCritical = fixture::leafOptions(kTeam);
  unknownCritical.unknownCriticalOid = "1.2.840.113635.100.6.1.14";
  const auto other = fixture::developerPki(kTeam);
  // The files are made while the array is filled, so `ca` and `other` must be ready before it.
  // `said` is a fragment of the message, cut off where the rest of the certificate's name would
  // follow.
  const struct {
    const char* name;
    Bytes file;
    const char* said;
  } cases[] = {
      {"intermediate not a CA",
       fixture::signedUnchecked(w.code, kIdentifier,
                                fixture::issued(fixture::leafOptions(kTeam), &ca), {&ca}),
       "invalid CA certificate (certificate 1 from the leaf, /O=ostrel test"},
      {"another root with the same names",
       fixture::signedBytes(w.code, kIdentifier, other.leaf, {&other.intermediate}),
       "unable to get local issuer certificate (certificate 1 from the leaf"},
      {"unknown critical extension on the leaf", w.leafSigned(unknownCritical),
       "unhandled critical extension (certificate 0 from the leaf"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.file.empty()) << c.name;
    const auto verdict = ostrel::codesign::verdictFor(c.file, *w.requirement);
    EXPECT_EQ(verdict.refusal, Refusal::kUntrusted) << c.name;
    // Certificates are counted from the leaf as 0, so 1 is the intermediate. With another root of
    // the same names, the intermediate is at fault because its own issuer cannot be found among
    // the trusted ones.
    const std::string said = ostrel::codesign::explained(verdict);
    // The beginning is fixed for all untrusted chains and is checked apart from the reason, which
    // is searched for anywhere in the text.
    EXPECT_TRUE(said.starts_with("signature does not verify to the trust anchor: "))
        << c.name << ": " << said;
    EXPECT_NE(said.find(c.said), std::string::npos) << c.name << ": " << said;
  }
}

TEST(SignedFile, AnotherAnchorRefusesWhatThisOneAccepts) {
  // Same team and same names with other keys, so the anchor is the one thing that differs from the
  // requirement under which this file is accepted.
  const auto other = fixture::developerPki(kTeam);
  const auto requirement =
      ostrel::codesign::compiledAgainst(ostrel::relayRequirement(), other.root.certPem);
  // Checked before use because the requirement is dereferenced on the next line, and a null one
  // would end the whole test program.
  ASSERT_NE(requirement, nullptr);
  EXPECT_EQ(ostrel::codesign::refusalFor(world().valid(), *requirement), Refusal::kUntrusted);
}

TEST(SignedFile, SignerRefusesSignedAndMalformedInput) {
  const World& w = world();
  // Code that already carries a signature is not signed a second time; the empty result stands for
  // the refusal.
  EXPECT_TRUE(
      fixture::signedBytes(w.valid(), kIdentifier, w.pki.leaf, {&w.pki.intermediate}).empty());
  // The same kind of bytes as in the case of the image that is not ELF, where the unchecked signer
  // does sign them.
  EXPECT_TRUE(fixture::signedBytes(Bytes(4096, 'x'), kIdentifier, w.pki.leaf, {&w.pki.intermediate})
                  .empty());
  // The identifier contains a space. Code and identity are the valid ones, so the identifier is
  // the one thing left to refuse.
  EXPECT_TRUE(
      fixture::signedBytes(w.code, "bad identifier", w.pki.leaf, {&w.pki.intermediate}).empty());
}

}  // namespace

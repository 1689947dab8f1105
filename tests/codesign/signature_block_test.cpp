// The signature block admits one encoding per signature: every form anyone can make from a
// valid block without the key (attributes, certificates, revocation information added; the
// ECDSA twin; other encodings of the same fields; signed attributes other than the signer's
// three) is refused, for its reason.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "broker/relay_requirement.h"
#include "platform/codesign/requirement.h"
#include "platform/codesign/signature_block.h"
#include "platform/codesign/verification.h"
#include "tests/codesign/tampered.h"
#include "tests/fixtures/codesign/pki.h"

namespace {

namespace fixture = ostrel::test::codesign;
using fixture::Bytes;
using fixture::joined;
using fixture::tagged;
using ostrel::codesign::Refusal;

// The fixtures sign with the configured team and identifier instead of literals of their own, so a
// change of configuration carries over to the signed files.
const std::string kTeam(ostrel::config::kTeamIdentifier);
const std::string kIdentifier(ostrel::config::kRelayIdentifier);

// These constants are whole DER elements, tag and length included (06 09, then nine octets), so
// they go into joined() as they are and must not be wrapped in a tag again.
const Bytes kSha256Oid = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};
const Bytes kSha384Oid = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02};
const Bytes kPrivateOid = {0x06, 0x09, 0x2b, 0x06, 0x01, 0x04, 0x01, 0x86, 0x8d, 0x1f, 0x02};
// An explicit NULL, two octets long. Adding it to an algorithm's parameters leaves the algorithm's
// meaning alone and changes its encoding.
const Bytes kNull = {0x05, 0x00};

// The members are initialised in the order they are declared: the requirement reads pki, and valid
// reads both code and pki. Moving either of them above what it reads would use a member that is
// not yet constructed.
struct World {
  fixture::Pki pki = fixture::developerPki(kTeam);
  Bytes code = fixture::bytesOf(fixture::probePath());
  ostrel::codesign::RequirementPtr requirement =
      ostrel::codesign::compiledAgainst(ostrel::relayRequirement(), pki.root.certPem);
  // Signed once and shared by the cases. The ECDSA nonce is random, so signing again would give
  // other bytes, and a case that compares or splices parts needs them all from one signing.
  Bytes valid = fixture::signedBytes(code, kIdentifier, pki.leaf, {&pki.intermediate});

  // The valid file with its block rebuilt from changed parts.
  Bytes rebuilt(const std::function<void(fixture::BlockParts&)>& change) const {
    // Splits the block, lets `change` edit the parts, then encodes them and puts the result in
    // place of the old block. Nothing is signed again here, so a changed signed part keeps the old
    // signature. The case with an empty `change` expects kNone, which shows that the rebuilding
    // itself adds no difference.
    auto parts = fixture::partsOf(valid, pki.leaf.certPem);
    change(parts);
    return fixture::withBlock(valid, parts.block());
  }
};

// Built at the first call, so the keys and the signature are made once per process. It is handed
// out as const because the cases share it; rebuilt() works on copies.
const World& world() {
  static const World instance;
  return instance;
}

// The first occurrence of `text` in `bytes`, changed by `change`.
Bytes withTextChanged(Bytes bytes, std::string_view text,
                      const std::function<void(std::uint8_t*)>& change) {
  // Aborts if the text is absent, since the end iterator must not be dereferenced. `change` gets a
  // pointer into the whole buffer and may therefore also reach octets before the text, as the
  // string type case does.
  const auto at = std::search(bytes.begin(), bytes.end(), text.begin(), text.end());
  if (at == bytes.end()) std::abort();
  change(&*at);
  return bytes;
}

// The DER ECDSA signature with a zero byte put before r: the same value, not DER.
Bytes paddedR(const Bytes& signature) {
  // The input is 30 len 02 rLen r 02 sLen s, so r starts at offset 4. With rLen 0x20, rEnd is 36
  // and the padded r has 33 octets. The fixed offsets hold while the outer length takes a single
  // octet, that is, below 128.
  const std::size_t rEnd = 4 + signature.at(3);
  Bytes padded(1 + rEnd - 4, 0x00);
  std::copy(signature.begin() + 4, signature.begin() + static_cast<long>(rEnd), padded.begin() + 1);
  Bytes value = tagged(0x02, padded);
  // The INTEGER s is copied with its own header, and the outer SEQUENCE is wrapped anew around the
  // longer content.
  value.insert(value.end(), signature.begin() + static_cast<long>(rEnd), signature.end());
  return tagged(0x30, value);
}

// The carried certificate with `change` applied to its outer signature algorithm and
// signature value (both outside the part its issuer signed), the set put back in DER order.
void certificateChanged(fixture::BlockParts& parts, std::size_t index,
                        const std::function<void(Bytes& algorithm, Bytes& value)>& change) {
  std::vector<Bytes> fields = fixture::elementsOf(parts.certificates.at(index));
  // A certificate is a SEQUENCE of three: the signed part, the algorithm and the signature value.
  // A failed ASSERT leaves just this helper, not the calling case, which would go on with
  // unchanged parts.
  ASSERT_EQ(fields.size(), 3u);
  change(fields.at(1), fields.at(2));
  parts.certificates[index] = tagged(0x30, joined(fields));
  // The change can alter the certificate's length and so its place in the set. Without sorting,
  // the block could be refused for its order, and the case would not show that the changed
  // certificate is noticed.
  fixture::inDerOrder(parts.certificates);
}

const Bytes kSigningCertificateV2Oid = {0x06, 0x0b, 0x2a, 0x86, 0x48, 0x86, 0xf7,
                                        0x0d, 0x01, 0x09, 0x10, 0x02, 0x2f};
const Bytes kSigningTimeOid = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x09, 0x05};

// ESSCertIDv2 { certHash, `extra` fields }.
Bytes certificateIdOf(const Bytes& certificate, const Bytes& extra = {}) {
  // The hash covers the whole certificate, including the outer algorithm and signature its issuer
  // did not sign. The hash algorithm is left out because SHA-256 is the default. Without `extra`
  // this gives 30 22 04 20 and 32 octets of hash; `extra` follows the hash, where issuerSerial
  // belongs.
  return tagged(0x30, joined({tagged(0x04, fixture::sha256Of(certificate)), extra}));
}
Bytes certificateId(const std::string& certificatePem, const Bytes& extra = {}) {
  return certificateIdOf(fixture::certificateDer(certificatePem), extra);
}

Bytes signingCertificate(const std::vector<Bytes>& ids) {
  // From the inside out, the tags are the list of ids, the SigningCertificateV2 holding that list,
  // the SET of attribute values with its one member, and the attribute itself, which starts with
  // the OID.
  return tagged(0x30, joined({kSigningCertificateV2Oid,
                              tagged(0x31, tagged(0x30, tagged(0x30, joined(ids))))}));
}

// The valid file rebuilt with its signed attributes (content type, message digest, signing
// certificate, as signed) changed by `change`; the signature stays the one made for them.
Bytes attributesChanged(const std::function<void(std::vector<Bytes>&)>& change) {
  // Members 0, 1 and 2 are content type, message digest and signing certificate, and the cases
  // index them so. The old signature no longer fits changed attributes, yet these cases expect
  // kSignedAttributes or kCertificatesUnbound, so those checks have to come before the signature
  // is verified.
  return world().rebuilt([&](fixture::BlockParts& p) {
    std::vector<Bytes> members = fixture::elementsOf(p.signedAttributes);
    change(members);
    // The attributes are stored in the block under the implicit tag [0], so the changed members go
    // back under 0xa0 and not under the SET tag 0x31.
    p.signedAttributes = tagged(0xa0, joined(members));
  });
}

Bytes bindingChanged(const std::vector<Bytes>& ids) {
  // Replaces the third attribute alone. Content type, message digest and their order stay valid,
  // which leaves the named certificates as the one thing to refuse.
  return attributesChanged(
      [&](std::vector<Bytes>& members) { members.at(2) = signingCertificate(ids); });
}

// `file` is a function so that a case's bytes are made when the case runs, and not while the table
// is being filled.
struct Case {
  const char* name;
  std::function<Bytes()> file;
  Refusal expected;
};

// The first two entries are controls: the untouched file and the same file taken apart and put
// together must both be accepted, or the refusals below would prove nothing.
const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {"as signed", [] { return world().valid; }, Refusal::kNone},
      {"as rebuilt from its parts", [] { return world().rebuilt([](auto&) {}); }, Refusal::kNone},

      // Added or changed through OpenSSL's own CMS functions.
      {"unsigned attribute of 4 KB added",
       [] { return fixture::withUnsignedAttribute(world().valid, 4096); },
       Refusal::kUnsignedAttributes},
      {"extra certificate carried",
       [] {
         // A null issuer makes the new certificate self-signed. It has no part in the chain, so
         // the block is refused for what it carries and not for a failed verification.
         return fixture::withCertificateAdded(
             world().valid, fixture::issued(fixture::rootOptions("x"), nullptr).certPem);
       },
       Refusal::kCertificateSet},
      {"root certificate carried too",
       [] { return fixture::withCertificateAdded(world().valid, world().pki.root.certPem); },
       Refusal::kCertificateSet},
      {"high-s twin of the signature",
       [] { return fixture::withSignatureTwin(world().valid, world().pki.leaf.certPem); },
       Refusal::kHighS},
      {"revocation list carried",
       [] {
         return fixture::withRevocationList(world().valid, world().pki.intermediate.certPem,
                                            world().pki.intermediate.keyPem);
       },
       Refusal::kRevocationInformation},

      // Rebuilt field by field.
      {"signer listed twice",
       [] { return world().rebuilt([](auto& p) {
              // Both entries are copies of the valid signer, so each would verify by itself; the
              // count is what is refused.
              p.signers = {p.signer(), p.signer()};
            }); },
       Refusal::kSignerCount},
      {"leaf alone", [] { return world().rebuilt([](auto& p) { p.certificates.pop_back(); }); },
       Refusal::kCertificateSet},
      {"certificates out of DER order",
       [] {
         // The set has two different members, so swapping them is sure to break the DER order.
         return world().rebuilt([](auto& p) { std::swap(p.certificates[0], p.certificates[1]); });
       },
       Refusal::kNonCanonicalSignature},
      {"other certificate format added",
       [] {
         return world().rebuilt([](auto& p) {
           // Tag 0xa3 is the [3] choice for a certificate of another format. It sorts after the
           // 0x30 of ordinary certificates, so appending it keeps the set in DER order and the
           // format is what remains to refuse.
           p.certificates.push_back(tagged(0xa3, joined({kPrivateOid, tagged(0x04, {1})})));
         });
       },
       Refusal::kNonCanonicalSignature},
      {"other revocation format added",
       [] {
         return world().rebuilt([](auto& p) {
           // The outer 0xa1 is the block's optional revocation field; the inner one is the choice
           // for another revocation format. Unlike the ordinary list above, this is expected to
           // fail as an encoding, not as kRevocationInformation.
           p.revocation = tagged(0xa1, tagged(0xa1, joined({kPrivateOid, tagged(0x04, {1})})));
         });
       },
       Refusal::kNonCanonicalSignature},
      {"empty unsigned attributes",
       [] { return world().rebuilt([](auto& p) {
              // A field that is present but empty says the same as an absent one, so it is a
              // second encoding. The reason differs from that of the 4 KB attribute, which really
              // adds content.
              p.unsignedAttributes = {0xa1, 0x00};
            }); },
       Refusal::kNonCanonicalSignature},
      {"SignedData version 3",
       [] { return world().rebuilt([](auto& p) {
              // The length stays the same and just the number changes, so the version has to be
              // compared and not merely parsed.
              p.version = {0x02, 0x01, 0x03};
            }); },
       Refusal::kNonCanonicalSignature},
      {"SignerInfo version 3",
       [] { return world().rebuilt([](auto& p) {
              p.signerVersion = {0x02, 0x01, 0x03};
            }); },
       Refusal::kNonCanonicalSignature},
      {"second digest algorithm listed",
       [] {
         // The SHA-384 entry is as long as the SHA-256 one and differs in its last octet, 02 after
         // 01, so the set stays in DER order and the extra entry itself is what is refused.
         return world().rebuilt(
             [](auto& p) { p.digestAlgorithms.push_back(tagged(0x30, kSha384Oid)); });
       },
       Refusal::kNonCanonicalSignature},
      {"digest algorithm with NULL parameters",
       [] {
         return world().rebuilt([](auto& p) {
           // Verifiers commonly take SHA-256 with absent or NULL parameters as the same algorithm.
           // One of the two forms has to be refused for the encoding to be unique.
           p.digestAlgorithm = tagged(0x30, joined({kSha256Oid, kNull}));
         });
       },
       Refusal::kNonCanonicalSignature},
      {"signature algorithm with NULL parameters",
       [] {
         return world().rebuilt([](auto& p) {
           // Drops the tag and the one length octet to get at the OID, then wraps OID and NULL
           // together. This works because the element is shorter than 128 octets.
           Bytes inner(p.signatureAlgorithm.begin() + 2, p.signatureAlgorithm.end());
           p.signatureAlgorithm = tagged(0x30, joined({inner, kNull}));
         });
       },
       Refusal::kNonCanonicalSignature},
      {"signature algorithm named ecdsa-with-SHA384",
       [] { return world().rebuilt([](auto& p) { p.signatureAlgorithm.back() = 0x03; }); },
       Refusal::kNonCanonicalSignature},
      {"signer named by subject key identifier",
       [] {
         return world().rebuilt([](auto& p) {
           // CMS requires version 3 when the signer is named by key identifier. Setting it keeps
           // the block consistent, so the case tests the form of the name and not a version that
           // contradicts it.
           p.signerVersion = {0x02, 0x01, 0x03};
           p.signerIdentifier =
               tagged(0x80, fixture::subjectKeyIdentifierOf(world().pki.leaf.certPem));
         });
       },
       Refusal::kNonCanonicalSignature},
      {"issuer name of the signer in other letter case",
       [] {
         return world().rebuilt([](auto& p) {
           // X.509 name matching ignores letter case, so the changed issuer would still find the
           // same certificate. A comparison of the encoded octets is needed to tell the two apart.
           p.signerIdentifier = withTextChanged(p.signerIdentifier, "code signing",
                                                [](std::uint8_t* at) { *at = 'C'; });
         });
       },
       Refusal::kNonCanonicalSignature},
      {"issuer name of the signer in another string type",
       [] {
         return world().rebuilt([](auto& p) {
           // The text is preceded by its length at at[-1] and its tag at at[-2]. The tag is
           // switched between 0x0c (UTF8String) and 0x13 (PrintableString), so the characters and
           // the length stay as they were.
           p.signerIdentifier =
               withTextChanged(p.signerIdentifier, "ostrel test code",
                               [](std::uint8_t* at) { at[-2] = at[-2] == 0x0c ? 0x13 : 0x0c; });
         });
       },
       Refusal::kNonCanonicalSignature},
      {"certificate's outer signature algorithm with NULL parameters",
       [] {
         return world().rebuilt([](auto& p) {
           // Index 0 is whichever certificate sorts first. It does not matter which one that is,
           // because the signing certificate attribute holds a hash of each whole certificate.
           certificateChanged(p, 0, [](Bytes& algorithm, Bytes&) {
             algorithm =
                 tagged(0x30, joined({Bytes(algorithm.begin() + 2, algorithm.end()), kNull}));
           });
         });
       },
       Refusal::kCertificatesUnbound},
      {"ECDSA signature with a padded r",
       [] { return world().rebuilt([](auto& p) { p.signature = paddedR(p.signature); }); },
       Refusal::kNonCanonicalSignature},

      // The signed attributes: exactly content type, message digest and the signing
      // certificate naming leaf and intermediate, in DER order.
      {"signed attributes as signed, rebuilt",
       [] { return attributesChanged([](std::vector<Bytes>&) {}); }, Refusal::kNone},
      {"no signed attributes",
       [] { return world().rebuilt([](auto& p) { p.signedAttributes.clear(); }); },
       Refusal::kSignedAttributes},
      {"empty signed attributes",
       [] { return world().rebuilt([](auto& p) {
              // Differs from the case before in that the field is there with no members; both must
              // end in the same refusal.
              p.signedAttributes = {0xa0, 0x00};
            }); },
       Refusal::kSignedAttributes},
      {"signing-certificate attribute missing",
       [] { return attributesChanged([](auto& members) { members.pop_back(); }); },
       Refusal::kSignedAttributes},
      {"content type missing",
       [] { return attributesChanged([](auto& members) { members.erase(members.begin()); }); },
       Refusal::kSignedAttributes},
      {"signing-certificate attribute listed twice",
       [] { return attributesChanged([](auto& members) { members.push_back(members.back()); }); },
       Refusal::kSignedAttributes},
      {"signing time added",
       [] {
         return attributesChanged([](auto& members) {
           const std::string time = "261215143000Z";
           // Tag 0x17 is UTCTime, whose text is YYMMDDhhmmssZ. The attribute is well formed and
           // common in CMS, yet it is not one of the three that are allowed.
           members.push_back(
               tagged(0x30, joined({kSigningTimeOid,
                                    tagged(0x31, tagged(0x17, Bytes(time.begin(), time.end())))})));
         });
       },
       Refusal::kSignedAttributes},
      {"attributes out of DER order",
       [] { return attributesChanged([](auto& members) { std::swap(members[0], members[1]); }); },
       Refusal::kSignedAttributes},
      {"message digest of other content",
       [] { return attributesChanged([](auto& members) { members.at(1).back() ^= 0x01; }); },
       Refusal::kSignedAttributes},
      {"leaf's hash changed",
       [] {
         return attributesChanged([](auto& members) {
           // ... 04 20 <leaf hash> 30 22 04 20 <intermediate hash>: a byte of the first.
           members.at(2).at(members.at(2).size() - 40) ^= 0x01;
         });
       },
       Refusal::kCertificatesUnbound},
      {"intermediate's hash changed",
       [] { return attributesChanged([](auto& members) { members.at(2).back() ^= 0x01; }); },
       Refusal::kCertificatesUnbound},
      {"leaf alone named", [] { return bindingChanged({certificateId(world().pki.leaf.certPem)}); },
       Refusal::kCertificatesUnbound},
      {"root named too",
       [] {
         // The root does belong to the chain, but the attribute must name exactly the two
         // certificates that the block carries.
         return bindingChanged({certificateId(world().pki.leaf.certPem),
                                certificateId(world().pki.intermediate.certPem),
                                certificateId(world().pki.root.certPem)});
       },
       Refusal::kCertificatesUnbound},
      {"intermediate named first",
       [] {
         // Both hashes are right and only their order is wrong. The first id stands for the
         // signer's own certificate, so the position has a meaning.
         return bindingChanged({certificateId(world().pki.intermediate.certPem),
                                certificateId(world().pki.leaf.certPem)});
       },
       Refusal::kCertificatesUnbound},
      {"hash algorithm sha256 stated though it is the default",
       [] {
         // DER leaves out a field that equals its default. The id is built by hand here because
         // certificateIdOf never writes the algorithm.
         const Bytes sha256 = tagged(0x30, kSha256Oid);
         const auto id = [&](const std::string& pem) {
           return tagged(
               0x30,
               joined({sha256, tagged(0x04, fixture::sha256Of(fixture::certificateDer(pem)))}));
         };
         return bindingChanged(
             {id(world().pki.leaf.certPem), id(world().pki.intermediate.certPem)});
       },
       Refusal::kCertificatesUnbound},
      {"issuerSerial added to the leaf's id",
       [] {
         // IssuerSerial { GeneralNames { directoryName }, serialNumber } of the leaf.
         const auto named = fixture::elementsOf(
             fixture::partsOf(world().valid, world().pki.leaf.certPem).signerIdentifier);
         // The signer identifier holds the issuer name and the serial number, in that order. Name
         // is a CHOICE, so its [4] tag is explicit and 0xa4 wraps the whole name instead of
         // replacing its tag.
         const Bytes issuerSerial =
             tagged(0x30, joined({tagged(0x30, tagged(0xa4, named.at(0))), named.at(1)}));
         return bindingChanged({certificateId(world().pki.leaf.certPem, issuerSerial),
                                certificateId(world().pki.intermediate.certPem)});
       },
       Refusal::kCertificatesUnbound},
      // The attribute made to name a rewritten certificate: what the signer signed changes.
      {"leaf's twin named in the attribute",
       [] {
         return world().rebuilt([](fixture::BlockParts& p) {
           const Bytes leaf = fixture::certificateDer(world().pki.leaf.certPem);
           // The twin takes the leaf's place in the set, which is then sorted again because its
           // encoding has changed.
           const Bytes twin = fixture::certificateTwin(leaf, world().pki.intermediate.certPem);
           *std::find(p.certificates.begin(), p.certificates.end(), leaf) = twin;
           fixture::inDerOrder(p.certificates);
           std::vector<Bytes> members = fixture::elementsOf(p.signedAttributes);
           // The attribute now agrees with the carried twin, so the binding gives no reason to
           // refuse. What is left is the signer's signature, which was made over the old hash,
           // hence kUntrusted and not kCertificatesUnbound.
           members.at(2) = signingCertificate(
               {certificateIdOf(twin), certificateId(world().pki.intermediate.certPem)});
           p.signedAttributes = tagged(0xa0, joined(members));
         });
       },
       Refusal::kUntrusted},
  };
  return table;
}

TEST(SignatureBlock, EachFormMadeWithoutTheKeyIsRefusedForItsReason) {
  ASSERT_NE(world().requirement, nullptr);
  // The signer returns no bytes when it refuses. Stopping here keeps one signing failure from
  // showing up as a mismatch in each of the cases.
  ASSERT_FALSE(world().valid.empty());
  for (const auto& c : cases()) {
    const Bytes file = c.file();
    const Refusal refusal = ostrel::codesign::refusalFor(file, *world().requirement);
    // EXPECT and not ASSERT, so a wrong reason in one case does not hide the results of those
    // after it.
    EXPECT_EQ(refusal, c.expected) << c.name << ": " << ostrel::codesign::described(refusal);
  }
}

// ECDSA's nonce is random: without normalising, about half of all signatures have a high s.
TEST(SignatureBlock, SignerMakesOnlyTheCanonicalLowSForm) {
  const World& w = world();
  int highCount = 0;
  // If half of all signatures had a high s, 64 low ones in a row would come up once in 2^64 runs,
  // so a signer that does not normalise is practically certain to be caught.
  for (int i = 0; i < 64; ++i) {
    const Bytes file = fixture::signedBytes(w.code, kIdentifier, w.pki.leaf, {&w.pki.intermediate});
    ASSERT_FALSE(file.empty());
    const auto parts = fixture::partsOf(file, w.pki.leaf.certPem);
    // Splitting the block and encoding it again must give back the same octets; this compares the
    // signer's output with the fixture's own encoder.
    EXPECT_EQ(parts.block(), fixture::blockOf(file))
        << "signing " << i << " is not the canonical block";
    if (fixture::signatureHasHighS(file, w.pki.leaf.certPem)) ++highCount;
    EXPECT_EQ(ostrel::codesign::refusalFor(file, *w.requirement), Refusal::kNone)
        << "signing " << i;
  }
  EXPECT_EQ(highCount, 0);
}

TEST(SignatureBlock, SignerRefusesIdentitiesWhoseBlockWouldBeRefused) {
  const World& w = world();
  // Has the same team but its own keys, so its intermediate did not issue the leaf used below.
  const auto other = fixture::developerPki(kTeam);
  // An empty result is how the signer reports a refusal. The three calls carry too few
  // certificates, too many, and the right number with the wrong issuer.
  EXPECT_TRUE(fixture::signedBytes(w.code, kIdentifier, w.pki.leaf, {}).empty());
  EXPECT_TRUE(
      fixture::signedBytes(w.code, kIdentifier, w.pki.leaf, {&w.pki.intermediate, &w.pki.root})
          .empty());
  EXPECT_TRUE(fixture::signedBytes(w.code, kIdentifier, w.pki.leaf, {&other.intermediate}).empty());
}

// The block's outer SEQUENCE with its length in a longer form than DER's, and the same
// value.
Bytes lengthWidened(const Bytes& block) {
  // The low seven bits of the second octet count the length octets. For 30 82 hh ll that is 2, and
  // the result is 30 83 00 hh ll. The block must use the long form; in the short form these bits
  // would be the length itself.
  const std::size_t octets = block.at(1) & 0x7f;
  Bytes widened = {block.at(0), static_cast<std::uint8_t>(0x80 | (octets + 1)), 0x00};
  widened.insert(widened.end(), block.begin() + 2, block.end());
  return widened;
}

// OpenSSL's own decoder and encoder judge the block apart from the signer's encoder: only
// DER that it gives back unchanged passes.
TEST(SignatureBlock, OpenSSLsRoundTripGivesBackOnlyTheCanonicalBlock) {
  const World& w = world();
  const Bytes block = fixture::blockOf(w.valid);
  // More than 255 octets of block, together with the 0x82 checked next, make sure the length has
  // the two-octet form that lengthWidened expects.
  ASSERT_GT(block.size(), 255u);
  ASSERT_EQ(block.at(1), 0x82);
  auto parts = fixture::partsOf(w.valid, w.pki.leaf.certPem);
  // Confirms that the parts encode to the very same block, so the two entries below that reorder
  // members differ from it by their swap alone.
  ASSERT_EQ(parts.block(), block);
  const struct {
    const char* name;
    Bytes bytes;
    bool reencoded;
  } cases[] = {
      {"the signer's block", block, true},
      {"a trailing byte", joined({block, {0x00}}), false},
      {"the outer length one octet longer", lengthWidened(block), false},
      {"certificates out of DER order",
       [&] {
         // Works on a copy, so that the next entry starts from the valid parts again.
         auto p = parts;
         std::swap(p.certificates.at(0), p.certificates.at(1));
         return p.block();
       }(),
       false},
      {"signed attributes out of DER order",
       [&] {
         auto p = parts;
         std::vector<Bytes> members = fixture::elementsOf(p.signedAttributes);
         std::swap(members.at(0), members.at(1));
         p.signedAttributes = tagged(0xa0, joined(members));
         return p.block();
       }(),
       false},
      {"empty", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The empty input must come back as a plain false: there is nothing to decode, and nothing
    // encoded to compare with.
    EXPECT_EQ(ostrel::codesign::reencodedIdentically(c.bytes), c.reencoded);
  }
}

}  // namespace

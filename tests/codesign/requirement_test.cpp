// The requirement compiler: the relay requirement and the accepted forms compile; every
// near miss fails closed.
#include <gtest/gtest.h>

#include <string>

#include "broker/relay_requirement.h"
#include "platform/codesign/codesign.h"
#include "platform/codesign/requirement.h"
#include "tests/fixtures/codesign/pki.h"

namespace {

using namespace std::string_literals;
using ostrel::codesign::compiledAgainst;

// Issued once, on first use, and shared by the tests below that vary only the text; with no issuer
// given, it is its own root.
const std::string& anchorPem() {
  static const std::string pem =
      ostrel::test::codesign::issued(ostrel::test::codesign::rootOptions(), nullptr).certPem;
  return pem;
}

TEST(RelayRequirement, IsTheFiveClausesOfThisBuild) {
  // The clauses are spelled out here rather than taken from the header, so that a change to the
  // requirement has to be made in both places. Only the team and the relay's identifier come from
  // the configuration, since they differ between builds.
  const std::string expected =
      "anchor apple generic and certificate 1[field.1.2.840.113635.100.6.2.6] exists and "
      "certificate leaf[field.1.2.840.113635.100.6.1.13] exists and certificate leaf[subject.OU] = "
      "\"" +
      std::string(ostrel::config::kTeamIdentifier) + "\" and identifier \"" +
      std::string(ostrel::config::kRelayIdentifier) + "\"";
  EXPECT_EQ(ostrel::relayRequirement(), expected);
  // The byte after the last character is a terminator, so the constant's data can also be handed
  // to code that expects a C string.
  EXPECT_EQ(ostrel::kRelayRequirement.data()[ostrel::kRelayRequirement.size()], '\0');
}

TEST(RelayRequirement, CompilesAgainstTheEmbeddedAnchor) {
  ostrel::codesign::Requirement* requirement =
      ostrel::codesign::compiledRequirement(ostrel::relayRequirement());
  ASSERT_NE(requirement, nullptr);
  EXPECT_EQ(requirement->extensions.size(), 2u);
  // The extensions stay in the order of the text: first the one asked of certificate 1, the leaf's
  // issuer, then the one asked of the leaf, which is stored as position 0.
  EXPECT_EQ(requirement->extensions[0].position, 1);
  EXPECT_EQ(requirement->extensions[1].position, 0);
  // An assertion, because the next line reads the first element.
  ASSERT_EQ(requirement->organisationalUnits.size(), 1u);
  EXPECT_EQ(requirement->organisationalUnits[0].value, ostrel::config::kTeamIdentifier);
  EXPECT_EQ(requirement->identifier, ostrel::config::kRelayIdentifier);
  ostrel::codesign::released(requirement);
  // Releasing null must be harmless, as it is for free.
  ostrel::codesign::released(nullptr);
}

// Each text has to compile on its own, which keeps the refusals of the next test meaningful: a
// compiler that refused everything would pass that one.
TEST(RequirementCompiler, AcceptsEachFormAlone) {
  // The rows mark the edges of what is accepted. Clauses may come in another order, with the
  // anchor last. Positions run from 0 to 9, and 0.39 has the highest second number allowed under
  // 0. The last row asks for one field on two different certificates, which is not a duplicate.
  for (const char* text : {
           "anchor apple generic",
           "anchor apple generic and identifier \"a.b-c_d\"",
           "identifier \"x\" and anchor apple generic",
           "anchor apple generic and certificate 0[field.2.5.29.19] exists",
           "anchor apple generic and certificate 9[field.0.39] exists",
           "anchor apple generic and certificate 2[subject.OU] = \"Team With Spaces and more\"",
           "anchor apple generic and certificate leaf[field.1.2.3] exists and certificate "
           "1[field.1.2.3] exists",
       }) {
    EXPECT_NE(compiledAgainst(text, anchorPem()), nullptr) << text;
  }
}

// Each text is a small step away from an accepted one and must give null, not a requirement with
// the odd clause left out: a dropped clause would let through files that the text meant to refuse.
TEST(RequirementCompiler, RefusesNearMisses) {
  // The real requirement serves as a base twice: with one trailing space, and joined to itself,
  // where each clause is well formed but appears a second time.
  const std::string relay(ostrel::relayRequirement());
  // Some rows sit just past a limit. In object identifiers the first number ends at 2, the second
  // at 39 under 0 or 1, and 4294967296 is 2^32, one more than 32 bits hold. Leaf and 0 name the
  // same certificate, so that pair is a duplicate, and a second organisational unit for the leaf
  // is refused even with another value. The row with a zero byte needs the s suffix: built from a
  // plain literal, the string would end at that byte and test an unclosed quote instead.
  for (const std::string& text : {
           // joins, spacing and case
           std::string(""),
           std::string(" anchor apple generic"),
           std::string("anchor apple generic "),
           std::string("anchor  apple generic"),
           std::string("anchor apple generic  and identifier \"a\""),
           std::string("anchor apple generic and  identifier \"a\""),
           std::string("anchor apple generic and"),
           std::string("anchor apple generic and "),
           std::string("anchor apple generic AND identifier \"a\""),
           std::string("anchor apple generic && identifier \"a\""),
           std::string("anchor apple generic or identifier \"a\""),
           std::string("anchor apple generic\tand identifier \"a\""),
           std::string("Anchor apple generic"),
           std::string("anchor apple"),
           std::string("anchor apple generic\n"),
           relay + " ",
           // forms not accepted
           std::string("identifier \"a\""),  // no anchor
           std::string("(anchor apple generic)"),
           std::string("anchor apple generic and (identifier \"a\")"),
           std::string("!anchor apple generic"),
           std::string("anchor trusted"),
           std::string("anchor apple"),
           std::string("anchor apple generic and identifier = \"a\""),
           std::string("anchor apple generic and identifier a"),
           std::string("anchor apple generic and certificate leaf[subject.OU] != \"A\""),
           std::string("anchor apple generic and certificate leaf[subject.OU] ~ \"A\""),
           std::string("anchor apple generic and certificate leaf[subject.OU] = \"A\" exists"),
           std::string("anchor apple generic and certificate leaf[subject.CN] = \"A\""),
           std::string("anchor apple generic and certificate leaf[subject.OU] exists"),
           std::string("anchor apple generic and certificate leaf[field.1.2.3] = \"A\""),
           std::string("anchor apple generic and certificate root[field.1.2.3] exists"),
           std::string("anchor apple generic and certificate -1[field.1.2.3] exists"),
           std::string("anchor apple generic and certificate 10[field.1.2.3] exists"),
           std::string("anchor apple generic and certificate 01[field.1.2.3] exists"),
           std::string("anchor apple generic and certificate [field.1.2.3] exists"),
           std::string("anchor apple generic and certificate leaf [field.1.2.3] exists"),
           std::string("anchor apple generic and certificate leaf[field.1.2.3]exists"),
           std::string("anchor apple generic and cert leaf[field.1.2.3] exists"),
           // malformed object identifiers
           std::string("anchor apple generic and certificate leaf[field.] exists"),
           std::string("anchor apple generic and certificate leaf[field.1] exists"),
           std::string("anchor apple generic and certificate leaf[field.1.] exists"),
           std::string("anchor apple generic and certificate leaf[field..1.2] exists"),
           std::string("anchor apple generic and certificate leaf[field.1..2] exists"),
           std::string("anchor apple generic and certificate leaf[field.1.02] exists"),
           std::string("anchor apple generic and certificate leaf[field.3.1] exists"),
           std::string("anchor apple generic and certificate leaf[field.1.40] exists"),
           std::string("anchor apple generic and certificate leaf[field.1.2.4294967296] exists"),
           std::string("anchor apple generic and certificate leaf[field.1.2.a] exists"),
           std::string("anchor apple generic and certificate leaf[field.1.2.-3] exists"),
           std::string("anchor apple generic and certificate leaf[field.basicConstraints] exists"),
           // malformed strings
           std::string("anchor apple generic and identifier \"\""),
           std::string("anchor apple generic and identifier \"a"),
           std::string("anchor apple generic and identifier \"a\"\""),
           std::string("anchor apple generic and identifier \"a\\\"b\""),
           std::string(
               "anchor apple generic and identifier \"a b\""),  // never a well-formed identifier
           std::string("anchor apple generic and identifier \"\xc3\xa9\""),
           std::string("anchor apple generic and certificate leaf[subject.OU] = \"a\x01\""),
           std::string("anchor apple generic and certificate leaf[subject.OU] = \"" +
                       std::string(256, 'A') + "\""),
           "anchor apple generic and identifier \"a\0b\""s,
           // duplicates
           std::string("anchor apple generic and anchor apple generic"),
           std::string("anchor apple generic and identifier \"a\" and identifier \"a\""),
           std::string("anchor apple generic and identifier \"a\" and identifier \"b\""),
           std::string("anchor apple generic and certificate leaf[field.1.2.3] exists and "
                       "certificate 0[field.1.2.3] exists"),
           std::string("anchor apple generic and certificate leaf[subject.OU] = \"A\" and "
                       "certificate leaf[subject.OU] = \"B\""),
           relay + " and " + relay,
       }) {
    // Prints the text on failure, since the rows have no names.
    EXPECT_EQ(compiledAgainst(text, anchorPem()), nullptr) << text;
  }
}

TEST(RequirementCompiler, RefusesAnAnchorThatIsNotOneSelfSignedCertificate) {
  const auto pki = ostrel::test::codesign::developerPki("OSTRELDEV1");
  const std::string text = "anchor apple generic";
  // The same text compiles with the root, so the refusals below are down to the anchor alone.
  EXPECT_NE(compiledAgainst(text, pki.root.certPem), nullptr);
  // A genuine certificate, but issued by the root and not by itself.
  EXPECT_EQ(compiledAgainst(text, pki.intermediate.certPem), nullptr);
  EXPECT_EQ(compiledAgainst(text, ""), nullptr);
  // The PEM frame is in order but does not hold a certificate.
  EXPECT_EQ(compiledAgainst(text, "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"),
            nullptr);
  // Well-formed PEM of another kind: a key where a certificate is expected.
  EXPECT_EQ(compiledAgainst(text, pki.root.keyPem), nullptr);
  // The cast selects the overload that takes a decoded certificate, which must refuse null as
  // well.
  EXPECT_EQ(compiledAgainst(text, static_cast<X509*>(nullptr)), nullptr);
}

// A requirement shares the decoded anchor: it must stay usable after the decoder's own
// reference is gone (the sanitizer build sees a missing reference count here).
TEST(RequirementCompiler, KeepsItsOwnReferenceToADecodedAnchor) {
  const auto pki = ostrel::test::codesign::developerPki("OSTRELDEV1");
  auto anchor = ostrel::codesign::decodedAnchor(pki.root.certPem);
  ASSERT_TRUE(anchor);
  // Passes a borrowed pointer: the local anchor still owns its reference, and the requirement has
  // to take one of its own.
  auto first = compiledAgainst("anchor apple generic", anchor.get());
  // Drops the decoder's reference before the requirement is used. Without a reference of its own,
  // first->anchor would now point to freed memory, and the comparison at the end would read it.
  anchor.reset();
  ASSERT_TRUE(first);
  // Decodes the same PEM text afresh, which gives a separate certificate object to compare with.
  auto second = compiledAgainst("anchor apple generic", pki.root.certPem);
  ASSERT_TRUE(second);
  // Compares the certificates themselves, not the pointers, and gives 0 when they are the same.
  EXPECT_EQ(X509_cmp(first->anchor.get(), second->anchor.get()), 0);
}

}  // namespace

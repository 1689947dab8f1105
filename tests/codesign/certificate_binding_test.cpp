// The carried certificates are bound by the signer's signature: each carries its issuer's
// ECDSA signature, whose twin (r, n - s) anyone can put in its place without a key. A relay
// with a certificate so rewritten is another file under the same signature; the signing
// tool and the broker refuse it, so that a signed relay has exactly one accepted form.
#include <gtest/gtest.h>

#include "broker/relay_requirement.h"
#include "host/broker_process.h"
#include "host/commands.h"
#include "tests/broker/helpers.h"
#include "tests/codesign/tampered.h"
#include "tests/fixtures/codesign/pki.h"
#include "tests/support/blocking_kit.h"
#include "tests/support/process.h"

namespace {

namespace fixture = ostrel::test::codesign;
using fixture::Bytes;

// Runs four forms of one signed relay through two judges that must agree: the signing tool's
// verify command, then a newly started broker with that file deployed as its relay. The untouched
// form comes first and must be accepted, so the later refusals can only come from the rewritten
// certificates.
TEST(CertificateBinding, RewrittenCertificatesAreRefusedByTheToolAndTheBroker) {
  const auto build = fixture::buildDevelopmentPki();
  if (!build) GTEST_SKIP() << "this build signs with an operator identity: no development keys";
  const Bytes signedRelay = fixture::signedBytes(fixture::bytesOf(fixture::probePath()),
                                                 std::string(ostrel::config::kRelayIdentifier),
                                                 build->leaf, {&build->intermediate});
  ASSERT_FALSE(signedRelay.empty());
  const std::string& leaf = build->leaf.certPem;
  const std::string& intermediate = build->intermediate.certPem;
  // The last argument is the certificate of whoever issued the one being rewritten: the
  // intermediate for the leaf here, the root for the intermediate below.
  const Bytes leafTwin =
      fixture::withCertificateTwin(signedRelay, leaf, leaf, build->intermediate.certPem);
  const Bytes intermediateTwin =
      fixture::withCertificateTwin(signedRelay, leaf, intermediate, build->root.certPem);
  // Starts from leafTwin, not from signedRelay, so that the two rewrites add up in one file.
  const Bytes bothTwins =
      fixture::withCertificateTwin(leafTwin, leaf, intermediate, build->root.certPem);

  fixture::TemporaryDirectory directory;
  const std::string anchor = directory.path + "/root.pem";
  ASSERT_TRUE(fixture::written(anchor, std::string_view(build->root.certPem)));
  const struct {
    const char* name;
    // A reference to one of the locals above, which outlive the table.
    const Bytes& relay;
    bool accepted;
  } cases[] = {
      {"as signed", signedRelay, true},
      {"leaf certificate's twin", leafTwin, false},
      {"intermediate certificate's twin", intermediateTwin, false},
      {"both twins", bothTwins, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty file would be refused as well, so a twin that could not be made must not pass for a
    // refused one.
    ASSERT_NE(c.relay, Bytes{});

    const std::string file = directory.path + "/relay";
    ASSERT_TRUE(fixture::written(file, c.relay));
    ostrel::test::Launch verify;
    verify.program = OSTREL_CODESIGN_TOOL;
    verify.args = {
        "verify", "--anchor", anchor, "--requirement", std::string(ostrel::relayRequirement()),
        file};
    const auto verdict = ostrel::test::run(verify);
    // A refusal is exactly status 1; any other status fails the row.
    EXPECT_EQ(verdict.status, c.accepted ? 0 : 1) << verdict.out << verdict.err;
    if (!c.accepted) {
      // Pins the reason. A twin refused for some other defect would not show that the signature
      // binds the certificates.
      EXPECT_NE(verdict.err.find("signing-certificate attribute does not name the carried"),
                std::string::npos)
          << verdict.err;
    }

    ostrel::test::Deployment deployment("");
    ASSERT_TRUE(fixture::written(deployment.relay, c.relay, 0755));
    ostrel::host::Broker broker = ostrel::host::brokerStarted(deployment.broker.c_str());
    ostrel::host::StartReply reply = ostrel::host::relayStarted(broker);
    // Both flags are checked, because a reply that is neither started nor refused, such as a late
    // one, must not count as a refusal.
    EXPECT_EQ(reply.started, c.accepted);
    EXPECT_EQ(reply.refused, !c.accepted);
    if (reply.started) {
      // With its input closed the relay has to exit by itself within ten seconds.
      reply.input.reset();
      EXPECT_TRUE(ostrel::host::relayEnded(broker, ostrel::host::deadlineIn(10000)).exited);
    }
    ostrel::host::brokerEnded(broker);
  }
}

}  // namespace

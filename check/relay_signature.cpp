/*
 * Judges whether the relay binary beside a given broker meets the code-signing requirement
 * compiled into this program, and turns the result into one finding. Paths are resolved first,
 * then the requirement is compiled, then the file is tested; a failure at one step returns before
 * the next. The signer's name in the passing line is descriptive and takes no part in the verdict.
 */
#include <string_view>
#include <vector>

#include "broker/relay_requirement.h"
#include "check/checks.h"
#include "platform/codesign/codesign.h"
#include "platform/codesign/image_file.h"
#include "platform/codesign/inspection.h"
#include "platform/codesign/requirement.h"
#include "platform/codesign/verification.h"

namespace ostrel::check {

namespace codesign = ostrel::codesign;

namespace {

// The carried certificate that issued none of the others.
std::string leafSubject(const std::vector<codesign::CarriedCertificate>& certificates) {
  for (const auto& candidate : certificates) {
    bool issuedAnother = false;
    for (const auto& other : certificates) {
      issuedAnother |= &other != &candidate && other.issuer == candidate.subject;
    }
    if (!issuedAnother) return candidate.subject;
  }
  return "?";
}

}  // namespace

Finding relaySignedFor(const std::string& broker) {
  std::string resolvedBroker, relay;
  if (!deploymentPaths(broker, resolvedBroker, relay)) {
    return failed("relay: " + brokerMissing(broker));
  }
  const codesign::RequirementPtr requirement(codesign::compiledRequirement(relayRequirement()));
  if (!requirement) return failed("relay: the relay requirement does not compile: rebuild ostrel");

  // The broker's own static check, against the anchor built into this program.
  if (!codesign::fileSatisfies(relay.c_str(), *requirement)) {
    // The test above yields a bare yes or no, so the image is read here to find the reason.
    const auto bytes = codesign::imageBytes(relay.c_str());
    const std::string why =
        codesign::explained(bytes ? codesign::verdictFor(*bytes, *requirement)
                                  : codesign::Verdict{codesign::Refusal::kUnreadable, {}});
    return failed("relay: " + relay + " would be refused (" + why +
                  "): install the signed ostrel-tavrin made by the same build as the broker");
  }
  // If this read or the inspection fails, the finding still passes and names the signer as "?".
  const auto bytes = codesign::imageBytes(relay.c_str());
  const auto inspection = bytes ? codesign::inspected(*bytes) : std::nullopt;
  return passed("relay: " + relay + " is signed for this broker by " +
                (inspection ? leafSubject(inspection->certificates) : std::string("?")));
}

}  // namespace ostrel::check

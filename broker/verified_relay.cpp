#include "broker/verified_relay.h"

#include <algorithm>
#include <memory>

#include "broker/relay_file.h"
#include "broker/relay_path.h"
#include "broker/relay_requirement.h"
#include "platform/codesign/codesign.h"
#include "platform/codesign/image_file.h"

namespace ostrel::starter {
namespace {

struct RequirementFree {
  void operator()(codesign::Requirement* requirement) const { codesign::released(requirement); }
};
using RequirementHandle = std::unique_ptr<codesign::Requirement, RequirementFree>;

int forgotten(VerifiedRelay& kept) {
  kept = VerifiedRelay();
  return -1;
}

// The kept copy, when `relay` holds its bytes now. The file is read, not mapped: a
// truncation while a mapping of it is compared would end the broker with SIGBUS. The copy
// is sealed against shrinking, so its mapping cannot.
bool keptFits(const VerifiedRelay& kept, int relay) {
  if (!kept.image.valid()) return false;
  const auto copy = codesign::sealedView(kept.image.get());
  const auto opened = codesign::imageRead(relay);
  return copy && opened && keptCopyRunsAgain(copy->bytes, opened->view());
}

}  // namespace

bool keptCopyRunsAgain(std::span<const std::uint8_t> kept, std::span<const std::uint8_t> opened) {
  return !kept.empty() && std::ranges::equal(kept, opened);
}

int verifiedRelayImage(const std::string& relayPath, VerifiedRelay& kept) {
  if (relayPath.empty()) return forgotten(kept);
  const UniqueFd relay = relayOpened(relayPath);
  if (!relay.valid()) return forgotten(kept);
  if (keptFits(kept, relay.get())) return kept.image.get();

  // The requirement is made for this check alone and released with it.
  kept = VerifiedRelay();
  const RequirementHandle requirement(codesign::compiledRequirement(relayRequirement()));
  UniqueFd image = codesign::sealedCopy(relay.get(), kRelayName);
  if (!requirement || !image.valid() || !codesign::imageSatisfies(image.get(), *requirement))
    return -1;
  kept.image = std::move(image);
  return kept.image.get();
}

}  // namespace ostrel::starter

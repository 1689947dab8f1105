#include "broker/verified_relay.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <unistd.h>

#include "broker/relay_file.h"
#include "broker/relay_path.h"
#include "broker/relay_requirement.h"
#include "platform/codesign/codesign.h"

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

// The kept copy, when `relay` holds its bytes now. The copy is sealed against shrinking, so
// its mapping, made once when it was verified, cannot fault.
bool keptFits(const VerifiedRelay& kept, int relay) {
  return kept.image.valid() && kept.bytes && keptCopyRunsAgain(kept.bytes->bytes, relay);
}

}  // namespace

bool keptCopyRunsAgain(std::span<const std::uint8_t> kept, int opened) {
  if (kept.empty()) return false;
  // One buffer for every piece: its pages stay present from one launch to the next.
  std::uint8_t piece[kPieceSize];
  std::size_t compared = 0;
  for (;;) {
    const ssize_t count = pread(opened, piece, sizeof piece, static_cast<off_t>(compared));
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return false;
    if (count == 0) return compared == kept.size();
    // Bytes beyond the copy's end: the file is longer.
    if (static_cast<std::size_t>(count) > kept.size() - compared) return false;
    if (!std::equal(piece, piece + count, kept.begin() + static_cast<std::ptrdiff_t>(compared)))
      return false;
    compared += static_cast<std::size_t>(count);
  }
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
  // Without its mapping the copy still runs; the next launch then checks it afresh.
  if (auto bytes = codesign::sealedView(image.get())) kept.bytes.emplace(std::move(*bytes));
  kept.image = std::move(image);
  return kept.image.get();
}

}  // namespace ostrel::starter

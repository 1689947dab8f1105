#include "broker/verified_relay.h"

#include <memory>
#include <sys/stat.h>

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

bool same(const FileIdentity& a, const FileIdentity& b) {
  return a.device == b.device && a.inode == b.inode && a.size == b.size &&
         a.changed.tv_sec == b.changed.tv_sec && a.changed.tv_nsec == b.changed.tv_nsec;
}

// Settled: changed at least kSettledSeconds before `now`, so any later write carries a
// later change time.
bool settled(const FileIdentity& file, const timespec& now) {
  return file.changed.tv_sec + kSettledSeconds < now.tv_sec ||
         (file.changed.tv_sec + kSettledSeconds == now.tv_sec &&
          file.changed.tv_nsec <= now.tv_nsec);
}

int forgotten(VerifiedRelay& kept) {
  kept = VerifiedRelay();
  return -1;
}

}  // namespace

int verifiedRelayImage(const std::string& relayPath, VerifiedRelay& kept) {
  if (relayPath.empty()) return forgotten(kept);
  // The clock before the file: a change after this reading cannot look settled.
  timespec now{};
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) return forgotten(kept);
  const UniqueFd relay = relayOpened(relayPath);
  struct stat status {};
  if (!relay.valid() || fstat(relay.get(), &status) != 0) return forgotten(kept);
  const FileIdentity file{status.st_dev, status.st_ino, status.st_size, status.st_ctim};
  if (kept.image.valid() && kept.reusable && same(kept.source, file)) return kept.image.get();

  // The requirement is made for this check alone and released with it.
  kept = VerifiedRelay();
  const RequirementHandle requirement(codesign::compiledRequirement(relayRequirement()));
  UniqueFd image = codesign::sealedCopy(relay.get(), kRelayName);
  if (!requirement || !image.valid() || !codesign::imageSatisfies(image.get(), *requirement))
    return -1;
  kept = VerifiedRelay{std::move(image), file, settled(file, now)};
  return kept.image.get();
}

}  // namespace ostrel::starter

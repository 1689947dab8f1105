// The relay image a launch runs: a sealed copy of the relay file that passed the static
// check, kept between launches and run again while the file holds exactly its bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "common/unique_fd.h"
#include "platform/codesign/image_file.h"

namespace ostrel::starter {

// The sealed copy last verified and its mapping, kept with it so that each launch compares
// without mapping it again; `image` invalid and `bytes` unset when there is none.
struct VerifiedRelay {
  UniqueFd image;
  std::optional<codesign::SealedView> bytes;
};

// Whether the kept copy may run for the file `opened` now: exactly when the file holds the
// copy's bytes, all of them and nothing more. Only contents count, never a clock, a
// timestamp or an inode, so the answer is the same on every filesystem. No copy (empty
// `kept`) never runs. The file is read from its start in pieces of kPieceSize through one
// buffer, not mapped: a file truncated while a mapping of it was compared would end the
// broker with SIGBUS.
inline constexpr std::size_t kPieceSize = 64 * 1024;
bool keptCopyRunsAgain(std::span<const std::uint8_t> kept, int opened);

// The image to run for the relay at `relayPath`, owned by `kept`; -1 when none may run (the
// path fails the strict-modes walk of relayOpened, the copy cannot be made, or it fails the
// relay requirement) and then `kept` holds nothing. The walk happens every time; the copy
// and its check whenever keptCopyRunsAgain does not hold for the file the walk opened.
int verifiedRelayImage(const std::string& relayPath, VerifiedRelay& kept);

}  // namespace ostrel::starter

// The relay image a launch runs: a sealed copy of the relay file that passed the static
// check, kept between launches for as long as the file it came from is provably the same.
#pragma once

#include <ctime>
#include <string>
#include <sys/types.h>

#include "common/unique_fd.h"

namespace ostrel::starter {

// What identifies the relay file's contents without reading them: its inode, its size, and
// its change time, which every write, truncation, rename onto it, change of owner or mode
// moves forward and which no unprivileged process can set.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec changed{};
};

// The sealed copy last verified, and the identity its source file had before it was copied.
struct VerifiedRelay {
  UniqueFd image;
  FileIdentity source;
  // The source's change time was settled when it was copied, so any write since shows in
  // its identity; a copy of a file that had not settled is never run again.
  bool reusable = false;
};

// A change time this recent (or later than now) may be shared by a later write within the
// same timestamp tick: a copy made of such a file runs once, and the file is copied and
// checked again at the next launch.
inline constexpr int kSettledSeconds = 1;

// The image to run for the relay at `relayPath`, owned by `kept`; -1 when none may run (the
// path fails the strict-modes walk of relayOpened, the copy cannot be made, or it fails the
// relay requirement) and then `kept` holds nothing. The walk happens every time; the copy
// and its check only when the file is not the one `kept` was made from, or when `kept` was
// made while the file's last change was too recent to tell.
int verifiedRelayImage(const std::string& relayPath, VerifiedRelay& kept);

}  // namespace ostrel::starter

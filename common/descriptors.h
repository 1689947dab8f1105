// Closing every inherited descriptor from a given number up, whatever the table size: a
// descriptor above a lowered RLIMIT_NOFILE is still open and still usable.
#pragma once

namespace ostrel {

// Closes every descriptor numbered `first` or above. One close_range call where the kernel
// has it; before that, the descriptors that a trusted /proc lists; without a trusted /proc,
// each number below the table size, which cannot reach beyond it. False when a close
// failed or the fallback could not see the whole table.
bool closedFrom(int first);

}  // namespace ostrel

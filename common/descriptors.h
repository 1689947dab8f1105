// Closing every inherited descriptor from a given number up, whatever the table size: a
// descriptor above a lowered RLIMIT_NOFILE is still open and still usable.
#pragma once

#include <optional>
#include <vector>

namespace ostrel {

// Closes every descriptor numbered `first` or above. One close_range call where the kernel
// has it; before that, the descriptors that listedDescriptors() shows; without that
// listing, each number below the table size, which cannot reach beyond it. False when a
// close failed.
bool closedFrom(int first);

// Every descriptor the process holds open, in ascending order, as a trusted /proc lists
// them (the listing's own descriptor left out). Empty when the listing cannot be taken as
// the whole table: no trusted /proc, a read error, or its own descriptor missing from it.
std::optional<std::vector<int>> listedDescriptors();

}  // namespace ostrel

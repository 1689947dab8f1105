// What the three descriptors of an "S" reply must be before the host reads or writes them.
#pragma once

#include "common/unique_fd.h"

namespace ostrel::host {

// True when `input` is the write end of a pipe and `output` and `error` are the read ends
// of two other pipes; all three are then non-blocking. Anything else (one pipe for two
// ends, a socket, a file, an end of the wrong direction) could look ready to poll and then
// block, so it is refused.
bool passedEndsFit(const UniqueFd& input, const UniqueFd& output, const UniqueFd& error);

}  // namespace ostrel::host

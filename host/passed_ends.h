// What the three descriptors of an "S" reply must be before the host reads or writes them,
// and the host's own hold on them.
#pragma once

#include "common/unique_fd.h"

namespace ostrel::host {

struct OwnEnds {
  bool fit = false;
  UniqueFd input;  // none when the relay has already stopped reading
  UniqueFd output;
  UniqueFd error;
};

// When `input` is the write end of a pipe and `output` and `error` are the read ends of two
// other pipes: the same three pipes opened again through a trusted /proc, non-blocking and
// close-on-exec. Anything else (one pipe for two ends, a socket, a file, an end of the
// wrong direction) could look ready to poll and then block, so it is refused. The received
// descriptors share their open file description, and with it O_NONBLOCK, with whatever
// copies the sender kept; the ends opened again are the host's alone, so no other process
// can make a read or write of the host's block. Refused as well without a trusted /proc.
OwnEnds passedEndsOwned(const UniqueFd& input, const UniqueFd& output, const UniqueFd& error);

}  // namespace ostrel::host

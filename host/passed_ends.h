// What the three descriptors of an "S" reply must be before the host reads or writes them,
// the host's own hold on them, and letting go of whatever a broker passed.
//
// A broker may pass a descriptor on a file system it serves itself (FUSE): stat, statfs or
// close on it then waits for as long as the broker likes. So nothing here asks the file
// behind a received descriptor anything: its kind comes from the text of its /proc/self/fd
// link ("pipe:[N]" is an anonymous pipe, the name of a pipe the kernel made and no file
// system's), its direction from fcntl(F_GETFL), and only an end found to be an anonymous
// pipe is opened again or closed on the caller's thread.
#pragma once

#include <vector>

#include "common/unique_fd.h"

namespace ostrel::host {

struct OwnEnds {
  bool fit = false;
  bool hostShort = false;  // not fit because the host ran out of descriptors (EMFILE/ENFILE)
  UniqueFd input;          // none when the relay has already stopped reading
  UniqueFd output;
  UniqueFd error;
};

// When `input` is the write end of an anonymous pipe and `output` and `error` are the read
// ends of two other anonymous pipes: the same three pipes opened again through a trusted
// /proc, non-blocking and close-on-exec. Anything else (one pipe for two ends, a named
// FIFO, an O_PATH descriptor, which carries no access of its own and would be opened with
// the host's, a socket, a file, an end of the wrong direction) could look ready to poll and
// then block, or make the host open what it was never given, so it is refused. The
// received descriptors share their open file description, and with it O_NONBLOCK, with
// whatever copies the sender kept; the ends opened again are the host's alone, so no other
// process can make a read or write of the host's block. Refused as well without a trusted
// /proc. The received descriptors stay the caller's: let go of them with receivedReleased.
OwnEnds passedEndsOwned(const UniqueFd& input, const UniqueFd& output, const UniqueFd& error);

// Whether the host cannot open one more descriptor now (EMFILE or ENFILE): asked by making
// one, which is closed at once.
bool descriptorsExhausted();

// Closes every descriptor in `received` (which is left empty) without waiting on whoever
// serves them. Ends of anonymous pipes are closed here: closing one never waits. Any other
// descriptor could be a file whose close asks its server to flush (close(2) does so on every
// close, not only the last), or a socket that lingers: those are closed by a detached thread
// of their own, with every signal blocked, which may wait as long as the server likes while
// the caller goes on. Only when no thread can be made are they closed here.
void receivedReleased(std::vector<UniqueFd>& received);

}  // namespace ostrel::host

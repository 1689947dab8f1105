// Records the timeout of every poll the recording thread makes, so that tests can check
// how waits were charged without measuring time. Test binaries link with --wrap=poll.
#pragma once

#include <vector>

namespace ostrel::test {

// Starts a fresh recording for the calling thread; polls of other threads are not recorded.
void recordPolls();

// The timeouts recorded since recordPolls, in order; recording stops.
std::vector<int> recordedPolls();

}  // namespace ostrel::test

// Millisecond allowances that bound every network wait of the relay. No clock is read:
// each wait is one poll of at most 100 ms, and the whole slice is charged to both
// allowances whatever the poll returns.
#pragma once

#include <cstdint>

namespace ostrel {

struct Budget {
  std::int32_t phase = 0;
  std::int32_t total = 0;
};

inline constexpr std::int32_t kLongestPoll = 100;

// Waits until fd reports `event` (POLLIN or POLLOUT). True only when the poll reported
// exactly this descriptor with that event; false once the smaller allowance is below 1,
// on a poll error other than EINTR, or when only an error or hang-up was reported.
bool waitedFor(int fd, short event, Budget& budget);

}  // namespace ostrel

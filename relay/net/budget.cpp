/*
 * Waits for readiness by repeated short polls, so that timeouts and interrupted calls share one
 * loop that ends when either allowance is used up.
 */
#include "relay/net/budget.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>

namespace ostrel {

bool waitedFor(int fd, short event, Budget& budget) {
  for (;;) {
    const std::int32_t smaller = std::min(budget.phase, budget.total);
    if (smaller < 1) return false;
    // With phase 250 and total 6000 the slices are 100, 100 and 50.
    const std::int32_t slice = std::min(smaller, kLongestPoll);
    budget.phase -= slice;
    budget.total -= slice;
    pollfd watched{fd, event, 0};
    const int ready = poll(&watched, 1, slice);
    if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
    if (ready < 0) return false;
    return ready == 1 && (watched.revents & event) != 0;
  }
}

}  // namespace ostrel

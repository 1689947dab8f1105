// The one clock that deadlines are measured on: monotonic, in milliseconds.
#pragma once

#include <time.h>

namespace ostrel {

inline long long monotonicMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

}  // namespace ostrel

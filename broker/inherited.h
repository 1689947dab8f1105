// The broker's start-up sweep of inherited descriptors.
#pragma once

namespace ostrel::starter {

// Closes every open descriptor from 1 up, in increasing order, ignoring close results.
// Follows the open descriptors listed in /proc/self/fd, since the table size can be a
// million; without /proc, tries each number below the table size.
void closeFromOne();

}  // namespace ostrel::starter

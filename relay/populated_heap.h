// The relay's heap made present in one call before the run needs it: on a virtual machine
// whose page tables are kept in software each first touch of a page is a fault that costs
// more than clearing the page, and an exchange touches a few hundred of them.
#pragma once

#include <cstddef>

namespace ostrel::tavrin {

// What one exchange's heap grows to, with room to spare (see bench/README.md).
inline constexpr std::size_t kHeapReserve = 512 * 1024;

// Grows the heap to at least kHeapReserve free bytes, keeps them from being given back or
// bypassed for a separate mapping, and makes their pages present in one madvise call
// (MADV_POPULATE_WRITE). Where the kernel lacks it (before Linux 5.14) the pages are
// faulted in on first use as before; nothing else changes. Called before confinement: the
// sandbox allows no such madvise.
void heapMadePresent();

}  // namespace ostrel::tavrin

#include "relay/populated_heap.h"

#include <cstdint>
#include <cstdlib>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

namespace ostrel::tavrin {
namespace {

#ifndef MADV_POPULATE_WRITE
constexpr int MADV_POPULATE_WRITE = 23;  // Linux 5.14; older headers lack the name
#endif

std::uintptr_t pageDown(std::uintptr_t at) {
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  return at & ~(page - 1);
}

}  // namespace

void heapMadePresent() {
  // Allocations up to the reserve come from the heap rather than from mappings of their
  // own, and nothing is trimmed back below it: a page given back would fault again.
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kHeapReserve));
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(2 * kHeapReserve));
  // The heap's free top ends at the break; one allocation larger than it grows the heap,
  // and freeing it gives the whole top back to the allocator.
  const std::size_t top = mallinfo2().keepcost;
  if (top < kHeapReserve) {
    // Held in a volatile so that the compiler keeps the pair, which it could drop as unused.
    void* volatile grown = std::malloc(kHeapReserve - top + 1);
    std::free(grown);
  }
  const auto end = reinterpret_cast<std::uintptr_t>(sbrk(0));
  const std::size_t room = mallinfo2().keepcost;
  // The top's first page may be in use already; populating a present page is harmless.
  const std::uintptr_t start = pageDown(end - room);
  if (room == 0 || start >= end) return;
  // Unsupported (EINVAL) leaves the pages to be faulted in on first use.
  madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_WRITE);
}

}  // namespace ostrel::tavrin

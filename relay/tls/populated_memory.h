// Memory whose pages are all made present by the one call that maps it: touching fresh
// pages one by one (one fault each) costs more than reading a CA bundle into them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <sys/mman.h>
#include <utility>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define OSTREL_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OSTREL_ADDRESS_SANITIZER 1
#endif
#endif

namespace ostrel::tavrin {

template <typename T>
struct PopulatedAllocator {
  using value_type = T;

  PopulatedAllocator() = default;
  template <typename U>
  PopulatedAllocator(const PopulatedAllocator<U>&) {}

#ifdef OSTREL_ADDRESS_SANITIZER
  // The ordinary heap, so that the sanitizer sees every overrun.
  T* allocate(std::size_t count) { return static_cast<T*>(::operator new(count * sizeof(T))); }
  void deallocate(T* at, std::size_t) { ::operator delete(at); }
#else
  T* allocate(std::size_t count) {
    void* at = mmap(nullptr, count * sizeof(T), PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (at == MAP_FAILED) throw std::bad_alloc();
    return static_cast<T*>(at);
  }
  void deallocate(T* at, std::size_t count) { munmap(at, count * sizeof(T)); }
#endif

  // Sized without a pass that writes zeros: mapped pages are zero, and a reader fills them.
  template <typename U>
  void construct(U*) noexcept {}
  template <typename U, typename... Args>
  void construct(U* at, Args&&... args) {
    ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
  }

  template <typename U>
  bool operator==(const PopulatedAllocator<U>&) const {
    return true;
  }
};

// A CA bundle's bytes, read once before confinement.
using BundleBytes = std::vector<std::uint8_t, PopulatedAllocator<std::uint8_t>>;

}  // namespace ostrel::tavrin

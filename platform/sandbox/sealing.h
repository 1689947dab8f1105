// The process's executable mappings, sealed where the kernel has mseal (6.10 and later):
// they can then no longer be grown, moved, unmapped, remapped over or given other rights.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace ostrel::sandbox {

struct Mapping {
  std::uintptr_t start = 0;
  std::uintptr_t end = 0;
};

// Every executable mapping of the process as a trusted /proc lists it, the kernel's
// [vsyscall] page left out (it is no mapping of the process's own); empty when the list
// cannot be read or parsed.
std::optional<std::vector<Mapping>> executableMappings();

// Seals each mapping. True also when the kernel has no mseal: there is nothing to apply.
bool mappingsSealed(const std::vector<Mapping>& mappings);

}  // namespace ostrel::sandbox

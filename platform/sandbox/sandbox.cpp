#include "platform/sandbox/sandbox.h"

// Not yet implemented: fails closed.
extern "C" int sandbox_init_with_parameters(const char*, std::uint64_t, const char* const[],
                                            char**) {
  return -1;
}

extern "C" int sandbox_check(pid_t, const char*, int, ...) { return 0; }

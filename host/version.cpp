// The library's version, which the header's numbers must spell.
#include <string_view>

#include "ostrel/host.h"

// Two levels are needed: # takes its argument unexpanded, so OSTREL_DOTTED expands the version
// macros first. Then 1, 2 and 3 give "1" "." "2" "." "3", joined as "1.2.3".
#define OSTREL_SPELLED(number) #number
#define OSTREL_DOTTED(major, minor, patch) \
  OSTREL_SPELLED(major) "." OSTREL_SPELLED(minor) "." OSTREL_SPELLED(patch)

namespace {

constexpr char kVersion[] =
    OSTREL_DOTTED(OSTREL_VERSION_MAJOR, OSTREL_VERSION_MINOR, OSTREL_VERSION_PATCH);
static_assert(std::string_view(kVersion) == OSTREL_PROJECT_VERSION,
              "host.h's OSTREL_VERSION_* must be the project's version");

}  // namespace

extern "C" const char* ostrel_version(void) { return kVersion; }

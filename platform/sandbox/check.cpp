// sandbox_check: asks the kernel, never a flag kept by this layer.
#include <cerrno>
#include <sys/prctl.h>
#include <unistd.h>

#include "platform/sandbox/sandbox.h"
#include "platform/sandbox/seccomp_policy.h"

namespace {

constexpr int kSeccompModeFilter = 2;

// A seccomp filter is in force, no-new-privileges is set, and the filter is ours: it
// answers the marker option with our errno, where an unfiltered kernel says EINVAL and
// another filter says something else. The filter is loaded only after Landlock has
// restricted the process, so it also vouches for the Landlock half.
bool ourFilterInForce() {
  if (prctl(PR_GET_SECCOMP, 0, 0, 0, 0) != kSeccompModeFilter) return false;
  if (prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) != 1) return false;
  errno = 0;
  const int marker = prctl(ostrel::sandbox::kMarkerOption, 0, 0, 0, 0);
  return marker == -1 && errno == ostrel::sandbox::kMarkerErrno;
}

}  // namespace

extern "C" int sandbox_check(pid_t pid, const char* operation, int type, ...) {
  // Only the question the relay asks: is this very process confined?
  if (pid != getpid() || operation != nullptr || type != 0) return 0;
  return ourFilterInForce() ? 1 : 0;
}

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "check/checks.h"
#include "relay/limits.h"
#include "platform/codesign/image_file.h"
#include "platform/sandbox/landlock.h"
#include "platform/sandbox/user_notification.h"

namespace ostrel::check {

using namespace ostrel::tavrin;  // the relay's ports and allowances

// Names the guard that holds the relay's ports: Landlock's port rules from ABI 4, else the
// connect supervisor, which needs seccomp user notification with ADDFD.
Finding landlockUsable() {
  const int abi = sandbox::landlockAbi();
  const std::string landlock = abi == 0 ? std::string("landlock: absent or disabled")
                                        : "landlock: ABI " + std::to_string(abi);
  if (abi >= sandbox::kLandlockNetworkAbi) {
    // Building the relay's ruleset changes nothing about this process.
    if (!sandbox::landlockRuleset(abi, {kNameserverPort, kServicePort}).valid()) {
      return failed(landlock +
                    ", but the kernel refuses the relay's ruleset: " + std::strerror(errno));
    }
    return passed(landlock + ", TCP port rules accepted");
  }
  if (abi > 0 && !sandbox::landlockRuleset(abi, {}).valid()) {
    return failed(landlock +
                  ", but the kernel refuses the relay's file ruleset: " + std::strerror(errno));
  }
  if (!sandbox::supervisedConnectAvailable()) {
    return failed(landlock +
                  ", without TCP port rules, and seccomp has no user notification with ADDFD: "
                  "the relay needs Linux 5.9 or later, or Landlock ABI 4 (Linux 6.7+) with "
                  "landlock in the lsm= list");
  }
  return passed(landlock + ", ports checked by a supervised connect");
}

Finding seccompUsable() {
  if (prctl(PR_GET_SECCOMP, 0, 0, 0, 0) < 0) {
    return failed(std::string("seccomp: unavailable (") + std::strerror(errno) +
                  "): the relay needs a kernel built with CONFIG_SECCOMP_FILTER");
  }
  // The relay's filter kills the process on anything it does not allow.
  std::uint32_t action = SECCOMP_RET_KILL_PROCESS;
  if (syscall(SYS_seccomp, SECCOMP_GET_ACTION_AVAIL, 0, &action) != 0) {
    return failed(std::string("seccomp: filters unavailable (") + std::strerror(errno) +
                  "): the relay needs a kernel built with CONFIG_SECCOMP_FILTER");
  }
  return passed("seccomp: filters available");
}

Finding sealedCopiesExecutable() {
  // The broker runs a sealed in-memory copy of the relay; this program's own file stands in.
  const UniqueFd self(open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
  if (self.valid() && codesign::sealedCopy(self.get(), "ostrel-check").valid()) {
    return passed("memory files: a sealed executable copy can be made");
  }
  return failed(std::string("memory files: no sealed executable copy (") + std::strerror(errno) +
                "): the broker runs the relay from one; set vm.memfd_noexec to 0 or 1");
}

}  // namespace ostrel::check

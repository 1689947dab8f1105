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

namespace ostrel::check {

using namespace ostrel::tavrin;  // the relay's ports and allowances

Finding landlockUsable() {
  const int abi = sandbox::landlockAbi();
  const std::string needed =
      "the relay needs Landlock ABI 4 or later (Linux 6.7+) for TCP port rules: boot such a "
      "kernel with landlock in its lsm= list";
  if (abi == 0) return failed("landlock: absent or disabled: " + needed);
  if (abi < sandbox::kLandlockNetworkAbi) {
    return failed("landlock: ABI " + std::to_string(abi) + ", without TCP port rules: " + needed);
  }
  // Building the relay's ruleset changes nothing about this process.
  if (!sandbox::landlockRuleset(abi, {kNameserverPort, kServicePort}).valid()) {
    return failed("landlock: ABI " + std::to_string(abi) +
                  ", but the kernel refuses the relay's ruleset: " + std::strerror(errno));
  }
  return passed("landlock: ABI " + std::to_string(abi) + ", TCP port rules accepted");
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

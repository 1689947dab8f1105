#include "platform/sandbox/landlock.h"

#include <cstddef>
#include <sys/syscall.h>
#include <unistd.h>

// Debian's <linux/landlock.h> lags the kernel, so the parts of the interface used here are
// defined locally, laid out as the kernel expects them.
namespace ostrel::sandbox {
namespace {

struct RulesetAttr {
  std::uint64_t handledAccessFs = 0;
  std::uint64_t handledAccessNet = 0;  // ABI 4
  std::uint64_t scoped = 0;            // ABI 6
};

struct NetPortAttr {
  std::uint64_t allowedAccess = 0;
  std::uint64_t port = 0;
};

constexpr std::uint32_t kCreateRulesetVersion = 1U << 0;
constexpr int kRuleNetPort = 2;

// Filesystem rights by the ABI that introduced them.
constexpr std::uint64_t kFsAbi1 = (1ULL << 13) - 1;  // EXECUTE .. MAKE_SYM
constexpr std::uint64_t kFsRefer = 1ULL << 13;       // ABI 2
constexpr std::uint64_t kFsTruncate = 1ULL << 14;    // ABI 3
constexpr std::uint64_t kFsIoctlDev = 1ULL << 15;    // ABI 5

constexpr std::uint64_t kNetBindTcp = 1ULL << 0;     // ABI 4
constexpr std::uint64_t kNetConnectTcp = 1ULL << 1;  // ABI 4

constexpr std::uint64_t kScopeAbstractUnixSocket = 1ULL << 0;  // ABI 6
constexpr std::uint64_t kScopeSignal = 1ULL << 1;              // ABI 6

// Every filesystem right the ABI knows (see landlock.h for later ABIs).
std::uint64_t handledFs(int abi) {
  std::uint64_t rights = kFsAbi1;
  if (abi >= 2) rights |= kFsRefer;
  if (abi >= 3) rights |= kFsTruncate;
  if (abi >= 5) rights |= kFsIoctlDev;
  return rights;
}

}  // namespace

int landlockAbi() {
  const long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, kCreateRulesetVersion);
  return abi > 0 ? static_cast<int>(abi) : 0;
}

UniqueFd landlockRuleset(int abi, const std::vector<std::uint16_t>& connectPorts) {
  const bool network = !connectPorts.empty();
  if (abi < (network ? kLandlockNetworkAbi : 1)) return {};
  RulesetAttr attr;
  attr.handledAccessFs = handledFs(abi);
  if (network) attr.handledAccessNet = kNetBindTcp | kNetConnectTcp;
  // Older kernels reject a larger structure only when the extra fields are non-zero; the
  // exact size keeps that from mattering (ABI 1 to 3 know only the filesystem field).
  std::size_t size = abi < kLandlockNetworkAbi ? offsetof(RulesetAttr, handledAccessNet)
                                               : offsetof(RulesetAttr, scoped);
  if (abi >= 6) {
    attr.scoped = kScopeAbstractUnixSocket | kScopeSignal;
    size = sizeof attr;
  }
  UniqueFd ruleset(static_cast<int>(syscall(SYS_landlock_create_ruleset, &attr, size, 0U)));
  if (!ruleset.valid()) return {};
  for (const std::uint16_t port : connectPorts) {
    const NetPortAttr rule{kNetConnectTcp, port};
    if (syscall(SYS_landlock_add_rule, ruleset.get(), kRuleNetPort, &rule, 0U) != 0) return {};
  }
  return ruleset;
}

bool landlockRestricted(int ruleset) {
  return syscall(SYS_landlock_restrict_self, ruleset, 0U) == 0;
}

}  // namespace ostrel::sandbox

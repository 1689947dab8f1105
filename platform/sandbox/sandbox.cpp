// sandbox_init_with_parameters: parse, build everything, and only then apply. Each half
// covers what the other cannot see: Landlock knows ports but lets fork, UDP, raw and
// pathname Unix sockets, MPTCP and listen after autobind through; seccomp stops those but
// cannot see ports. Where Landlock cannot check ports, the connect supervisor does
// (sandbox_prepare).
#include <optional>
#include <string_view>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/descriptors.h"
#include "common/procfs.h"
#include "common/unique_fd.h"
#include "platform/sandbox/landlock.h"
#include "platform/sandbox/port_guard.h"
#include "platform/sandbox/profile.h"
#include "platform/sandbox/sandbox.h"
#include "platform/sandbox/sealing.h"
#include "platform/sandbox/seccomp_policy.h"
#include "platform/sandbox/supervisor.h"

#if defined(OSTREL_SANITIZED)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// Sanitizer builds: the exit-time leak check needs threads and ptrace, which the filter
// kills. Running it now moves it here for good (the runtime skips it at exit), so leaks up
// to confinement are still reported and the confined process can exit normally.
void leakCheckMovedBeforeConfinement() {
#if defined(OSTREL_SANITIZED)
  __lsan_do_leak_check();
#endif
}

// Landlock restricts the calling thread only, so a second thread would stay free of it
// while the seccomp filter (synchronised to every thread) made sandbox_check answer 1.
// Only a process the kernel shows with exactly one thread is confined; no answer is no.
bool singleThreaded() {
  char threads[16];
  return ostrel::statusField("Threads", threads, sizeof threads) &&
         std::string_view(threads) == "1";
}

// The filter lets recvfrom and sendto through on any descriptor, and Landlock sees only
// connections made under it: a socket already open above the standard streams would be a
// channel outside the profile. Every open descriptor is looked at, whatever the table
// size; without the whole listing the answer is no.
bool noSocketAboveStandardStreams() {
  const std::optional<std::vector<int>> open = ostrel::listedDescriptors();
  if (!open) return false;
  for (const int fd : *open) {
    if (fd < 3) continue;
    struct stat status {};
    if (fstat(fd, &status) != 0 || S_ISSOCK(status.st_mode)) return false;
  }
  return true;
}

// The connect supervisor of this process, started at most once: by sandbox_prepare, or by
// sandbox_init_with_parameters for a caller that did not prepare.
struct Supervision {
  bool tried = false;
  bool running = false;
  std::vector<std::uint16_t> ports;
};
Supervision g_supervision;

// A supervisor holds `ports` for this process; started now if none was tried yet.
bool supervisedFor(const std::vector<std::uint16_t>& ports) {
  if (!g_supervision.tried) {
    g_supervision.tried = true;
    g_supervision.ports = ports;
    g_supervision.running = ostrel::sandbox::connectSupervisorStarted(ports);
  }
  return g_supervision.running && g_supervision.ports == ports;
}

}  // namespace

extern "C" int sandbox_prepare(const char* profile) {
  using namespace ostrel::sandbox;
  if (profile == nullptr) return -1;
  const std::vector<std::uint16_t> ports = profilePorts(profile);
  if (ports.empty()) return -1;
  if (!portsSupervised(landlockAbi())) return 0;
  // The supervisor dies with the thread that forks it, and the notification filter holds
  // only that thread: one thread, as for the rest.
  if (!singleThreaded() || !noSocketAboveStandardStreams()) return -1;
  return supervisedFor(ports) ? 0 : -1;
}

extern "C" int sandbox_init_with_parameters(const char* profile, std::uint64_t flags,
                                            const char* const parameters[], char**) {
  using namespace ostrel::sandbox;
  // No error text is ever stored: the caller neither reads nor frees one.
  if (profile == nullptr || flags != 0) return -1;
  if (parameters == nullptr || parameters[0] != nullptr) return -1;
  const std::vector<std::uint16_t> ports = profilePorts(profile);
  if (ports.empty()) return -1;
  if (!singleThreaded() || !noSocketAboveStandardStreams()) return -1;

  // Below the network ABI the supervisor holds the ports, and Landlock (where there is
  // any) files alone.
  const int abi = landlockAbi();
  const bool supervised = portsSupervised(abi);
  const ostrel::UniqueFd ruleset =
      supervised ? landlockRuleset(abi, {}) : landlockRuleset(abi, ports);
  if (!ruleset.valid() && abi > 0) return -1;
  const std::vector<sock_filter> filter = relayFilter(getpid());
  if (filter.empty()) return -1;
  const std::optional<std::vector<Mapping>> executable = executableMappings();
  if (!executable) return -1;
  leakCheckMovedBeforeConfinement();

  // Past this point every step is irreversible. Without a supervisor where one is needed,
  // the ports cannot be enforced: fail closed. No-new-privileges is what lets an
  // unprivileged process restrict itself; a dumpable process could still leave a core
  // through a piped core handler, which a zero core limit does not stop.
  if (supervised && !supervisedFor(ports)) return -1;
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
  if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return -1;
  if (ruleset.valid() && !landlockRestricted(ruleset.get())) return -1;
  if (!mappingsSealed(*executable)) return -1;
  if (!refusalsNamed()) return -1;
  if (!filterLoaded(filter)) return -1;
  return 0;
}

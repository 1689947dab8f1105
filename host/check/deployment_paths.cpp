/*
 * Resolves the broker's symbolic links, then has the broker's own path code name the relay beside
 * it.
 */
#include <climits>
#include <cstdlib>

#include "broker/relay_path.h"
#include "host/check/checks.h"

namespace ostrel::host::check {

bool deploymentPaths(const std::string& broker, std::string& resolvedBroker, std::string& relay) {
  using starter::kPathBuffer;
  char resolved[kPathBuffer];
  char beside[kPathBuffer];
  if (broker.empty() || broker.size() >= kPathBuffer) return false;
  char full[PATH_MAX];
  if (realpath(broker.c_str(), full) == nullptr) return false;
  resolvedBroker = full;
  // Checked again, since resolving links can lengthen the path, and the copy below needs room for
  // its terminator.
  if (resolvedBroker.size() >= kPathBuffer) return false;
  resolvedBroker.copy(resolved, kPathBuffer - 1);
  resolved[resolvedBroker.size()] = '\0';
  // On failure here resolvedBroker is already set: only the return value tells.
  if (!starter::relayPathBeside(resolved, beside)) return false;
  relay = beside;
  return true;
}

}  // namespace ostrel::host::check

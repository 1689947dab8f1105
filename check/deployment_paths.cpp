/*
 * Resolves the broker's symbolic links before deriving the relay's path, so the relay is sought
 * beside the real file, and words the report for when no broker is found.
 */
#include <climits>
#include <cstdlib>

#include "broker/relay_path.h"
#include "check/checks.h"
#include "common/unsearchable.h"

namespace ostrel::check {

bool deploymentPaths(const std::string& broker, std::string& resolvedBroker, std::string& relay) {
  if (broker.empty()) return false;
  char full[PATH_MAX];
  if (realpath(broker.c_str(), full) == nullptr) return false;
  resolvedBroker = full;
  relay = starter::relayPathBeside(resolvedBroker);
  // Also false for a broker directly in the root directory, with resolvedBroker already set by
  // then.
  return !relay.empty();
}

std::string brokerMissing(const std::string& broker) {
  if (broker.empty())
    return "no broker at (unknown): install ostrel, or name the broker with --broker";
  // Asked first, since a broker may well exist behind a directory this user cannot search.
  const std::string directory = unsearchableDirectory(broker);
  if (!directory.empty()) {
    return broker + ": Permission denied: this user may not search " + directory + ": chmod 0755 " +
           directory;
  }
  return "no broker at " + broker + ": install ostrel, or name the broker with --broker";
}

}  // namespace ostrel::check

#include <climits>
#include <cstdlib>

#include "broker/relay_path.h"
#include "check/checks.h"

namespace ostrel::check {

bool deploymentPaths(const std::string& broker, std::string& resolvedBroker, std::string& relay) {
  if (broker.empty()) return false;
  char full[PATH_MAX];
  if (realpath(broker.c_str(), full) == nullptr) return false;
  resolvedBroker = full;
  relay = starter::relayPathBeside(resolvedBroker);
  return !relay.empty();
}

}  // namespace ostrel::check

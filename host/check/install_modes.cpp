#include <string>

#include "broker/relay_file.h"
#include "host/check/checks.h"

namespace ostrel::host::check {

// The rules the broker applies to the relay at every launch, applied to the broker too.
Finding installedSafely(const std::string& broker) {
  std::string resolvedBroker, relay;
  if (!deploymentPaths(broker, resolvedBroker, relay)) {
    return failed("modes: no broker at " + (broker.empty() ? std::string("(unknown)") : broker) +
                  ": install ostrel, or name the broker with --broker");
  }
  for (const std::string& file : {resolvedBroker, relay}) {
    std::string problem;
    if (!starter::relayOpened(file, &problem).valid()) {
      return failed("modes: " + problem +
                    ": reinstall with cmake --install or the package, or chmod go-w");
    }
  }
  return passed("modes: broker, relay and the directories above them are safe from other users");
}

}  // namespace ostrel::host::check

#include <algorithm>
#include <string>
#include <string_view>

#include "broker/relay_file.h"
#include "check/checks.h"

namespace ostrel::check {
namespace {

// The problem as the broker's walk names it ("PATH why"), with the remedy that fits it.
std::string remedied(const std::string& problem) {
  const auto entry = [&](std::string_view why) {
    return problem.ends_with(why) ? problem.substr(0, problem.size() - why.size()) : std::string();
  };
  if (const std::string path = entry(" is owned by another user"); !path.empty()) {
    return problem + ": chown root " + path + " (or to the user that runs the host)";
  }
  if (const std::string path = entry(" is writable by group or others"); !path.empty()) {
    return problem + ": chmod go-w " + path;
  }
  if (const std::string path =
          entry(" lies in a directory that others may write, without the sticky bit");
      !path.empty()) {
    return problem + ": chmod go-w " + path.substr(0, std::max<std::size_t>(path.rfind('/'), 1));
  }
  return problem + ": reinstall with cmake --install or the package";
}

}  // namespace

// The rules the broker applies to the relay at every launch, applied to the broker too.
Finding installedSafely(const std::string& broker) {
  std::string resolvedBroker, relay;
  if (!deploymentPaths(broker, resolvedBroker, relay)) {
    return failed("modes: " + brokerMissing(broker));
  }
  for (const std::string& file : {resolvedBroker, relay}) {
    std::string problem;
    if (!starter::relayOpened(file, &problem).valid()) return failed("modes: " + remedied(problem));
  }
  return passed("modes: broker, relay and the directories above them are safe from other users");
}

}  // namespace ostrel::check

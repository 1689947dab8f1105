#include "host/installed_broker.h"

#include <climits>
#include <unistd.h>

#include "ostrel/config.h"

namespace ostrel::host {

std::string installedBroker() {
  char path[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path);
  if (length <= 0 || static_cast<std::size_t>(length) == sizeof path || path[0] != '/') return {};
  const std::string self(path, static_cast<std::size_t>(length));
  const std::string directory = self.substr(0, self.rfind('/') + 1);
  // The install rules put the broker at this path relative to the host programs' directory.
  std::string installed = directory + std::string(config::kBrokerFromHost) + "/ostrel-starter";
  if (access(installed.c_str(), X_OK) == 0) return installed;
  return directory + "ostrel-starter";
}

}  // namespace ostrel::host

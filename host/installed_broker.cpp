#include "host/installed_broker.h"

#include <climits>
#include <unistd.h>

namespace ostrel::host {

std::string installedBroker() {
  char path[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path);
  if (length <= 0 || static_cast<std::size_t>(length) == sizeof path || path[0] != '/') return {};
  const std::string self(path, static_cast<std::size_t>(length));
  const std::string directory = self.substr(0, self.rfind('/'));
  const std::string prefix = directory.substr(0, directory.rfind('/'));
  if (!directory.empty()) {
    std::string libexec = prefix + "/libexec/ostrel/ostrel-starter";
    if (access(libexec.c_str(), X_OK) == 0) return libexec;
  }
  return directory + "/ostrel-starter";
}

}  // namespace ostrel::host

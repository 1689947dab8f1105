/*
 * Derives the broker's path from where the running executable lies, trying the installed layout
 * before a sibling file.
 */
#include "host/check/broker_location.h"

#include <unistd.h>

#include "ostrel/config.h"

namespace ostrel::host {

std::string defaultBroker() {
  char self[4096];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self);
  // readlink neither terminates the text nor reports truncation, so a length that fills the buffer
  // counts as failure.
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof self) return {};
  const std::string path(self, static_cast<std::size_t>(length));
  const std::string directory = path.substr(0, path.rfind('/') + 1);
  const std::string installed = directory + std::string(config::kBrokerFromHost) + "/ostrel-starter";
  if (access(installed.c_str(), F_OK) == 0) return installed;
  return directory + "ostrel-starter";
}

}  // namespace ostrel::host

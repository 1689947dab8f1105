/*
 * Starts a broker from a named path or from the configured ones in order, gathering a line of text
 * for each path that fails. That text goes into a buffer of the calling thread, which the next
 * start on the thread overwrites. Finding a broker beside the running program is separate: it only
 * computes a path and starts nothing.
 */
#include "host/installed_broker.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <unistd.h>

#include "ostrel/config.h"

namespace ostrel::host {
namespace {

// Plain bytes: nothing to destroy when a thread ends or the library is unloaded.
thread_local char t_startFailure[1024];

void noted(std::string& tried, const char* path, int error) {
  if (!tried.empty()) tried += "; ";
  tried += std::string(path) + ": " + std::strerror(error);
}

Broker startedFrom(const char* path, std::string& tried) {
  if (path != nullptr) {
    Broker broker = brokerStarted(path);
    if (broker.pid < 0) noted(tried, path, broker.error);
    return broker;
  }
  Broker broker;
  for (const char* installed : config::kInstalledBrokers) {
    // A missing file costs no process.
    if (access(installed, F_OK) != 0) {
      // Saved before the message is built, since the string work there may change errno.
      broker.error = errno;
      noted(tried, installed, broker.error);
      continue;
    }
    broker = brokerStarted(installed);
    if (broker.pid >= 0) return broker;
    noted(tried, installed, broker.error);
  }
  return broker;
}

}  // namespace

Broker brokerFound(const char* path) {
  std::string tried;
  Broker broker = startedFrom(path, tried);
  startFailureKept(tried);
  return broker;
}

const char* startFailure() { return t_startFailure; }

void startFailureKept(const std::string& text) {
  // Longer text is cut to leave room for the terminator: of 1500 bytes, the first 1023 are kept.
  const std::size_t length = std::min(text.size(), sizeof t_startFailure - 1);
  std::memcpy(t_startFailure, text.data(), length);
  t_startFailure[length] = '\0';
}

std::string brokerBesideProgram() {
  char path[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path);
  // readlink cuts a long path silently and adds no terminator, so a full buffer counts as failure.
  if (length <= 0 || static_cast<std::size_t>(length) == sizeof path || path[0] != '/') return {};
  const std::string self(path, static_cast<std::size_t>(length));
  // Keeps the trailing slash: "/usr/bin/ostrel-host" gives "/usr/bin/".
  const std::string directory = self.substr(0, self.rfind('/') + 1);
  // The install rules put the broker at this path relative to the host programs' directory.
  std::string installed = directory + std::string(config::kBrokerFromHost) + "/ostrel-starter";
  if (access(installed.c_str(), X_OK) == 0) return installed;
  // Returned unchecked, so the caller must test that it can be executed.
  return directory + "ostrel-starter";
}

}  // namespace ostrel::host

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "host/check/checks.h"

namespace ostrel::host::check {
namespace {

// Empty when only root or the user running this may change `path`; else what is wrong
// and what to do. A directory that others may write is accepted only with the sticky
// bit and root as owner (like /tmp): nobody else can then rename or remove what is in it.
std::string unsafety(const std::string& path, bool directory) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return path + ": " + std::strerror(errno);
  if (info.st_uid != 0 && info.st_uid != geteuid()) {
    return path + " is owned by uid " + std::to_string(info.st_uid) + ": chown root " + path;
  }
  const bool othersWrite = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  if (!othersWrite) return {};
  if (directory && (info.st_mode & S_ISVTX) != 0 && info.st_uid == 0) return {};
  return path + " is writable by group or others: chmod go-w " + path;
}

// The file itself, then each directory above it up to "/".
std::string pathUnsafety(const std::string& file) {
  std::string problem = unsafety(file, false);
  for (std::string path = file; problem.empty() && path != "/";) {
    const std::size_t cut = path.rfind('/');
    path = cut == 0 ? "/" : path.substr(0, cut);
    problem = unsafety(path, true);
  }
  return problem;
}

}  // namespace

Finding installedSafely(const std::string& broker) {
  std::string resolvedBroker, relay;
  if (!deploymentPaths(broker, resolvedBroker, relay)) {
    return failed("modes: no broker at " + (broker.empty() ? std::string("(unknown)") : broker) +
                  ": install ostrel, or name the broker with --broker");
  }
  for (const std::string& file : {resolvedBroker, relay}) {
    const std::string problem = pathUnsafety(file);
    if (!problem.empty()) return failed("modes: " + problem);
  }
  return passed("modes: broker, relay and the directories above them are writable by their owner only");
}

}  // namespace ostrel::host::check

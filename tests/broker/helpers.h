// Shared by the broker tests: scratch directories, file copies, the probe's report.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace ostrel::test {

// The build's bin directory, where ostrel-starter, the signed relay and the probes lie.
std::string binPath(const std::string& name);

// A fresh directory, removed with everything in it when the object goes.
struct ScratchDir {
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  std::string path;
};

bool copied(const std::string& from, const std::string& to, mode_t mode = 0755);
std::string contents(const std::string& path);
bool written(const std::string& path, const std::string& text, mode_t mode = 0644);

// A directory laid out as the installed one: a copy of the broker named `brokerName`, the
// check program (ostrel-check) and, unless `relay` is empty, a copy of `relay` as
// ostrel-tavrin.
struct Deployment {
  explicit Deployment(const std::string& relay, const std::string& brokerName = "ostrel-starter");
  ScratchDir dir;
  std::string broker;
  std::string relay;
};

// What arrived on a descriptor within a time: up to `want` bytes, and whether it ended.
struct Arrival {
  std::string bytes;
  bool ended = false;
};
Arrival arrived(int fd, std::size_t want, int timeoutMs);

// One line (without its newline) within `timeoutMs`; what came when it did not complete.
std::string lineArrived(int fd, int timeoutMs);

// The wait status of a child once it has ended by itself within `timeoutMs`; -1 otherwise
// (the child is then killed and reaped).
int endedWithin(pid_t pid, int timeoutMs);

// "key: value" lines of the probe's report.
std::map<std::string, std::string> reportFields(const std::string& report);

// One field of /proc/PID/status ("State", "TracerPid", "VmRSS", ...), empty when absent.
std::string statusField(pid_t pid, const std::string& name);

// The process ids of PID's children (from /proc/PID/task/*/children).
std::vector<pid_t> childrenOf(pid_t pid);

// What each of PID's descriptors above 2 refers to, in descriptor order, as /proc reads its
// link ("anon_inode:[pidfd]", "/memfd:ostrel-tavrin (deleted)", ...).
std::vector<std::string> heldBeyondStandard(pid_t pid);

// What a broker holds between launches once a relay copy has passed its checks.
inline const std::string kKeptCopy = "/memfd:ostrel-tavrin (deleted)";

// All of a descriptor's open flags as /proc shows them (octal text parsed), -1 when unknown.
long descriptorFlags(pid_t pid, int fd);

}  // namespace ostrel::test

/*
 * Gives the broker tests their scratch files, timed reads from descriptors, and a view of other
 * processes through /proc. A Deployment fills a ScratchDir with copies of the programs, and the
 * directory goes when the object does. The readers of process state build on each other: contents
 * loads a /proc file, reportFields splits it into keys and values, and the callers pick out what
 * they need. Missing files mostly turn into empty results, so a test sees them as a failed
 * comparison.
 */
#include "tests/broker/helpers.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <sstream>
#include <unistd.h>

#include "common/clock.h"
#include "common/io.h"
#include "tests/support/process.h"

namespace ostrel::test {

std::string binPath(const std::string& name) { return std::string(OSTREL_BIN_DIR) + "/" + name; }

ScratchDir::ScratchDir() {
  // A writable array, because mkdtemp replaces the X's in place. On failure path stays empty, and
  // the destructor then removes nothing.
  char name[] = "/tmp/ostrel-broker-XXXXXX";
  if (mkdtemp(name) != nullptr) path = name;
}

ScratchDir::~ScratchDir() {
  if (path.empty()) return;
  // FTW_DEPTH visits a directory's entries before the directory, which could not be removed while
  // full. FTW_PHYS removes symbolic links themselves without following them.
  nftw(
      path.c_str(), [](const char* entry, const struct stat*, int, FTW*) { return remove(entry); },
      16, FTW_DEPTH | FTW_PHYS);
}

Deployment::Deployment(const std::string& relayFile, const std::string& brokerName) {
  broker = dir.path + "/" + brokerName;
  relay = dir.path + "/ostrel-tavrin";
  copied(binPath("ostrel-starter"), broker);
  copied(binPath("ostrel-check"), dir.path + "/ostrel-check");
  if (!relayFile.empty()) copied(relayFile, relay);
}

Arrival arrived(int fd, std::size_t want, int timeoutMs) {
  Arrival arrival;
  const long long deadline = monotonicMs() + timeoutMs;
  // Stops as soon as enough bytes are there, so ended stays false if the end comes right behind
  // the last wanted byte.
  while (arrival.bytes.size() < want) {
    const long long left = deadline - monotonicMs();
    if (left <= 0) break;
    pollfd ready{fd, POLLIN, 0};
    // A timeout or an interrupted poll goes round again, and the deadline check above decides
    // whether to stop.
    if (poll(&ready, 1, static_cast<int>(left)) <= 0) continue;
    char buffer[4096];
    // Never takes more than is still wanted: with 2 wanted and 1 here, it reads 1 and leaves the
    // rest for the next call.
    const ssize_t got = read(fd, buffer, std::min(sizeof buffer, want - arrival.bytes.size()));
    if (got <= 0) {
      arrival.ended = true;
      break;
    }
    arrival.bytes.append(buffer, static_cast<std::size_t>(got));
  }
  return arrival;
}

std::string lineArrived(int fd, int timeoutMs) {
  std::string line;
  for (;;) {
    // One byte at a time, so that nothing after the newline is consumed.
    const Arrival next = arrived(fd, 1, timeoutMs);
    if (next.bytes.empty() || next.bytes == "\n") return line;
    line += next.bytes;
  }
}

int endedWithin(pid_t pid, int timeoutMs) {
  // A pidfd turns readable when the process ends but does not reap it, so waitpid can still
  // collect the status.
  const int exits = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (exits >= 0) {
    pollfd ended{exits, POLLIN, 0};
    poll(&ended, 1, timeoutMs);
    close(exits);
  }
  int status = 0;
  if (waitpid(pid, &status, WNOHANG) == pid) return status;
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

bool copied(const std::string& from, const std::string& to, mode_t mode) {
  std::ifstream in(from, std::ios::binary);
  if (!in) return false;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return written(to, bytes.str(), mode);
}

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

bool written(const std::string& path, const std::string& text, mode_t mode) {
  // A fresh file takes the given mode, which open ignores for an existing one, and a program still
  // running from the old file is not disturbed.
  unlink(path.c_str());
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  const bool whole = writtenAll(fd, text.data(), text.size());
  // close comes first so that it runs even after a short write.
  return close(fd) == 0 && whole;
}

std::map<std::string, std::string> reportFields(const std::string& report) {
  std::map<std::string, std::string> fields;
  std::istringstream lines(report);
  std::string line;
  while (std::getline(lines, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    // "State:\tS (sleeping)" becomes "S (sleeping)"; a value of blanks only is erased whole.
    value.erase(0, value.find_first_not_of(" \t"));
    fields[line.substr(0, colon)] = value;
  }
  return fields;
}

std::string statusField(pid_t pid, const std::string& name) {
  return reportFields(contents("/proc/" + std::to_string(pid) + "/status"))[name];
}

std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> children;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* directory = opendir(tasks.c_str());
  if (directory == nullptr) return children;
  // Each thread lists only the children it created, so all of them are read.
  while (const dirent* entry = readdir(directory)) {
    if (entry->d_name[0] == '.') continue;
    std::istringstream ids(contents(tasks + "/" + entry->d_name + "/children"));
    pid_t child = 0;
    while (ids >> child)
      children.push_back(child);
  }
  closedir(directory);
  return children;
}

long descriptorFlags(pid_t pid, int fd) {
  const auto fields =
      reportFields(contents("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd)));
  const auto found = fields.find("flags");
  if (found == fields.end()) return -1;
  // Base 8, as the kernel prints it: "0100002" gives 32770.
  return std::strtol(found->second.c_str(), nullptr, 8);
}

std::vector<std::string> heldBeyondStandard(pid_t pid) {
  std::vector<std::string> held;
  for (const int fd : openDescriptors(pid)) {
    if (fd <= 2) continue;
    char target[256] = {};
    const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    // readlink adds no terminating zero, so the returned length sets the string's end. An
    // unreadable link becomes "?" and still counts as held.
    const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
    held.push_back(length > 0 ? std::string(target, static_cast<std::size_t>(length)) : "?");
  }
  return held;
}

}  // namespace ostrel::test

/*
 * Lists the process's open descriptors through procfs and closes those from a given number up.
 * closedFrom tries close_range first; only ENOSYS sends it on to the listing, and without a
 * listing it probes number by number. The listing is complete before the first close.
 */
#include "common/descriptors.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "common/procfs.h"
#include "common/unique_fd.h"

namespace ostrel {
namespace {

bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

bool closedEachBelowTableSize(int first) {
  const int limit = getdtablesize();
  for (int fd = first; fd < limit; ++fd) {
    if (isOpen(fd) && close(fd) != 0) return false;
  }
  return true;
}

}  // namespace

std::optional<std::vector<int>> listedDescriptors() {
  UniqueFd opened = procfsOpened(procfsRoot(), "self/fd", O_RDONLY | O_DIRECTORY);
  if (!opened.valid()) return std::nullopt;
  DIR* directory = fdopendir(opened.get());
  if (directory == nullptr) return std::nullopt;
  // The stream owns the descriptor from here and closedir closes it; releasing it keeps UniqueFd
  // from closing that number a second time.
  const int own = opened.release();
  bool readWhole = true;
  bool ownListed = false;
  std::vector<int> open;
  for (;;) {
    // readdir returns null both at the end and on an error; only errno, cleared beforehand, tells
    // them apart.
    errno = 0;
    const dirent* entry = readdir(directory);
    if (entry == nullptr) {
      readWhole = errno == 0;
      break;
    }
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0') continue;  // "." and ".."
    if (fd == own) {
      ownListed = true;
    } else {
      open.push_back(static_cast<int>(fd));
    }
  }
  closedir(directory);
  if (!readWhole || !ownListed) return std::nullopt;
  std::sort(open.begin(), open.end());
  return open;
}

bool closedFrom(int first) {
  if (syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, 0U) == 0) return true;
  if (errno != ENOSYS) return false;
  const std::optional<std::vector<int>> open = listedDescriptors();
  if (!open) return closedEachBelowTableSize(first);
  for (const int fd : *open) {
    // A number gone since the listing is skipped, so EBADF does not count as a failed close.
    if (fd >= first && isOpen(fd) && close(fd) != 0) return false;
  }
  return true;
}

}  // namespace ostrel

#include "common/descriptors.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "common/procfs.h"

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

// False in `listed` when the listing cannot be taken as this process's whole table: no
// trusted /proc, a read error, or the listing's own descriptor absent from it.
bool closedListed(int first, bool& listed) {
  listed = false;
  UniqueFd opened = procfsOpened(procfsRoot(), "self/fd", O_RDONLY | O_DIRECTORY);
  if (!opened.valid()) return false;
  DIR* directory = fdopendir(opened.get());
  if (directory == nullptr) return false;
  const int own = opened.release();
  bool readWhole = true;
  bool ownListed = false;
  std::vector<int> open;
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(directory);
    if (entry == nullptr) {
      readWhole = errno == 0;
      break;
    }
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0') continue;  // "." and ".."
    if (fd == own) ownListed = true;
    if (fd >= first && fd != own) open.push_back(static_cast<int>(fd));
  }
  closedir(directory);
  listed = readWhole && ownListed;
  if (!listed) return false;
  std::sort(open.begin(), open.end());
  for (const int fd : open) {
    if (isOpen(fd) && close(fd) != 0) return false;
  }
  return true;
}

}  // namespace

bool closedFrom(int first) {
  if (syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, 0U) == 0) return true;
  if (errno != ENOSYS) return false;
  bool listed = false;
  const bool closed = closedListed(first, listed);
  return listed ? closed : closedEachBelowTableSize(first);
}

}  // namespace ostrel

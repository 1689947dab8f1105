#include "relay/started_bare.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace ostrel::tavrin {
namespace {

bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// The plain sweep: every number from 3 up to the table size.
bool closedEachBelow(int limit) {
  for (int fd = 3; fd < limit; ++fd) {
    if (isOpen(fd) && close(fd) != 0) return false;
  }
  return true;
}

// The same result at a cost that follows the open descriptors: the table can hold a
// million entries. False in `listed` when the listing cannot be trusted to be this
// process's whole table: /proc missing, something other than the kernel's procfs laid
// over it (which could hide open descriptors), a read error, or its own descriptor absent.
bool closedListedBelow(int limit, bool& listed) {
  listed = false;
  DIR* directory = opendir("/proc/self/fd");
  if (directory == nullptr) return false;
  const int own = dirfd(directory);
  struct statfs filesystem {};
  bool trusted = fstatfs(own, &filesystem) == 0 && filesystem.f_type == PROC_SUPER_MAGIC;
  bool ownListed = false;
  std::vector<int> open;
  while (trusted) {
    errno = 0;
    const dirent* entry = readdir(directory);
    if (entry == nullptr) {
      trusted = errno == 0;
      break;
    }
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0') continue;  // "." and ".."
    if (fd == own) ownListed = true;
    if (fd >= 3 && fd < limit && fd != own) open.push_back(static_cast<int>(fd));
  }
  closedir(directory);
  listed = trusted && ownListed;
  if (!listed) return false;
  std::sort(open.begin(), open.end());
  for (const int fd : open) {
    if (isOpen(fd) && close(fd) != 0) return false;
  }
  return true;
}

}  // namespace

bool startedBare() {
  if (environ != nullptr && environ[0] != nullptr) return false;
  for (int fd = 0; fd <= 2; ++fd) {
    if (!isOpen(fd)) return false;
  }
  const int limit = getdtablesize();
  if (limit <= 3) return true;
  bool listed = false;
  const bool closed = closedListedBelow(limit, listed);
  return listed ? closed : closedEachBelow(limit);
}

}  // namespace ostrel::tavrin

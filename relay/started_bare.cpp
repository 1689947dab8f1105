#include "relay/started_bare.h"

#include <algorithm>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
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
// million entries. False in `listed` when /proc is not there to ask.
bool closedListedBelow(int limit, bool& listed) {
  DIR* directory = opendir("/proc/self/fd");
  listed = directory != nullptr;
  if (!listed) return false;
  const int own = dirfd(directory);
  std::vector<int> open;
  while (const dirent* entry = readdir(directory)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0') continue;  // "." and ".."
    if (fd >= 3 && fd < limit && fd != own) open.push_back(static_cast<int>(fd));
  }
  closedir(directory);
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

/*
 * Closes what the process holds open above descriptor 0. closeFromOne collects the numbers listed
 * in /proc/self/fd before closing any of them, and falls back to probing each number when that
 * directory cannot be opened.
 */
#include "broker/inherited.h"

#include <algorithm>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace ostrel::starter {
namespace {

void closeEachBelowTableSize() {
  const int limit = getdtablesize();
  for (int fd = 1; fd < limit; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) close(fd);
  }
}

}  // namespace

void closeFromOne() {
  DIR* directory = opendir("/proc/self/fd");
  if (directory == nullptr) {
    closeEachBelowTableSize();
    return;
  }
  const int own = dirfd(directory);
  std::vector<int> open;
  while (const dirent* entry = readdir(directory)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0') continue;  // "." and ".."
    // The listing also shows the descriptor it is read through; closedir releases that one.
    if (fd >= 1 && fd != own) open.push_back(static_cast<int>(fd));
  }
  closedir(directory);
  std::sort(open.begin(), open.end());
  for (const int fd : open) close(fd);
}

}  // namespace ostrel::starter

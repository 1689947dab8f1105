/*
 * Tests each leading directory of a path from the top down and names the first that access refuses
 * with EACCES.
 */
#include "common/unsearchable.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <unistd.h>

namespace ostrel {

std::string unsearchableDirectory(const std::string& path) {
  // For "/a/b/c" this tests "/a" and "/a/b", never the entry itself.
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    const std::string directory = path.substr(0, slash);
    if (access(directory.c_str(), X_OK) == 0) continue;
    if (errno != EACCES) return {};
    // Resolving it searches only the directories above it, which passed.
    char resolved[PATH_MAX];
    return realpath(directory.c_str(), resolved) != nullptr ? resolved : directory;
  }
  return {};
}

}  // namespace ostrel

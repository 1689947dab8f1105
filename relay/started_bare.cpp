/*
 * Tests for an empty environment and open standard descriptors first; failing either returns
 * before any descriptor is closed.
 */
#include "relay/started_bare.h"

#include <fcntl.h>

#include "common/descriptors.h"

extern char** environ;

namespace ostrel::tavrin {

bool startedBare() {
  if (environ != nullptr && environ[0] != nullptr) return false;
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1) return false;
  }
  return closedFrom(3);
}

}  // namespace ostrel::tavrin

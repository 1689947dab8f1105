#include "broker/relay_path.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace ostrel::starter {

bool executablePath(char (&path)[kPathBuffer]) {
  const ssize_t length = readlink("/proc/self/exe", path, kPathBuffer);
  // A result that fills the buffer may have been cut short, and leaves no room for the NUL.
  if (length <= 0 || static_cast<std::size_t>(length) >= kPathBuffer) return false;
  path[length] = '\0';
  return true;
}

bool relayPathBeside(char (&resolved)[kPathBuffer], char (&relay)[kPathBuffer]) {
  char* const cut = std::strrchr(resolved, '/');
  if (cut == nullptr || cut == resolved) return false;
  *cut = '\0';
  const int length = std::snprintf(relay, kPathBuffer, "%s/%s", resolved, kRelayName);
  return length >= 1 && length <= static_cast<int>(kPathBuffer) - 1;
}

}  // namespace ostrel::starter

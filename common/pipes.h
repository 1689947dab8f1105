// Descriptor pairs, owned from the moment they exist: no raw int[2] outside this file.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/unique_fd.h"

namespace ostrel {

struct Pipe {
  UniqueFd read, write;
};

// Both ends invalid on failure.
inline Pipe madePipe(int flags = O_CLOEXEC) {
  int ends[2];
  if (pipe2(ends, flags) != 0) return {};
  return {UniqueFd(ends[0]), UniqueFd(ends[1])};
}

struct SocketPair {
  UniqueFd first, second;
};

inline SocketPair madeSocketPair(int type = SOCK_STREAM | SOCK_CLOEXEC) {
  int ends[2];
  if (socketpair(AF_UNIX, type, 0, ends) != 0) return {};
  return {UniqueFd(ends[0]), UniqueFd(ends[1])};
}

}  // namespace ostrel

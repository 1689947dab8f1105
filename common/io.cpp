/*
 * Loops over write, send and read until a whole transfer is done or fails. Both senders hand their
 * call to movedAll as a lambda, and both readToEnd overloads share readInto, so each direction has
 * one retry loop.
 */
#include "common/io.h"

#include <algorithm>
#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

namespace ostrel {
namespace {

// `transfer` moves at most the bytes given and returns what write(2) would.
template <typename Transfer>
bool movedAll(const void* bytes, std::size_t length, Transfer transfer) {
  const char* next = static_cast<const char*>(bytes);
  while (length > 0) {
    const ssize_t moved = transfer(next, length);
    if (moved > 0) {
      next += moved;
      // A short write leaves the rest for the next turn: 4 of 10 bytes moved leaves 6.
      length -= static_cast<std::size_t>(moved);
    } else if (moved == 0 || errno != EINTR) {
      return false;
    }
  }
  return true;
}

template <typename Sink>
bool readInto(int fd, Sink& sink, std::size_t limit) {
  char buffer[4096];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got == 0) return true;
    if (got < 0 && errno == EINTR) continue;
    // Compares with the room left, where min stops the subtraction from wrapping if the sink
    // already holds more than the limit. With a limit of 10 and 8 held, a read of 3 fails and none
    // of it is appended.
    if (got < 0 || static_cast<std::size_t>(got) > limit - std::min(limit, sink.size()))
      return false;
    sink.insert(sink.end(), buffer, buffer + got);
  }
}

}  // namespace

bool writtenAll(int fd, const void* bytes, std::size_t length) {
  return movedAll(bytes, length,
                  [fd](const char* next, std::size_t left) { return write(fd, next, left); });
}

bool sentAll(int fd, const void* bytes, std::size_t length, int flags) {
  return movedAll(bytes, length, [fd, flags](const char* next, std::size_t left) {
    return send(fd, next, left, flags);
  });
}

bool readToEnd(int fd, std::vector<std::uint8_t>& bytes, std::size_t limit) {
  return readInto(fd, bytes, limit);
}

bool readToEnd(int fd, std::string& text, std::size_t limit) { return readInto(fd, text, limit); }

}  // namespace ostrel

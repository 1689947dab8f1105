/*
 * Walks an absolute path by descriptors, so owner and mode are read from the very object opened,
 * not from a name that could since lead elsewhere. Each pass opens the next entry relative to
 * `directory`, judges it against `above`, the status of that directory, and then returns the file
 * or steps down into the entry.
 */
#include "broker/relay_file.h"

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrel::starter {
namespace {

bool ownedByUs(const struct stat& entry) { return entry.st_uid == 0 || entry.st_uid == geteuid(); }

bool writableByOthers(const struct stat& entry) {
  return (entry.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// No one else can remove, rename or replace `entry` in `directory`: a directory that
// others may write to must be sticky, and the entry ours.
bool keptIn(const struct stat& directory, const struct stat& entry) {
  // With an entry of ours, a directory of mode 1777 passes and one of mode 0775 does not.
  return ownedByUs(entry) && (!writableByOthers(directory) || (directory.st_mode & S_ISVTX) != 0);
}

}  // namespace

UniqueFd relayOpened(std::string_view path, std::string* problem) {
  std::string reached = "/";
  // `reached` is captured by reference, so the message names the path as far as the walk had come.
  const auto refused = [&](const char* why) {
    if (problem != nullptr) *problem = reached + why;
    return UniqueFd();
  };
  if (path.empty() || path.front() != '/') return refused(": not an absolute path");
  UniqueFd directory(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat above {};
  if (!directory.valid() || fstat(directory.get(), &above) != 0)
    return refused(": cannot be opened");
  if (!ownedByUs(above)) return refused(" is owned by another user");
  std::string_view rest = path.substr(1);
  for (;;) {
    // "usr/bin/relay" gives "usr", "bin", then "relay" as the last. A trailing slash leaves an
    // empty last name, which is refused.
    const std::size_t slash = rest.find('/');
    const bool last = slash == std::string_view::npos;
    const std::string name(rest.substr(0, slash));
    if (name.empty() || name == "." || name == "..")
      return refused(": an empty, . or .. entry follows");
    if (reached.size() > 1) reached += '/';
    reached += name;
    // The file itself is opened for reading, without waiting for a FIFO's writer.
    const int flags = last ? O_RDONLY | O_NONBLOCK | O_NOCTTY : O_PATH | O_DIRECTORY;
    UniqueFd entry(openat(directory.get(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    if (!entry.valid() || fstat(entry.get(), &status) != 0) {
      return refused(": missing, a symbolic link, or not a directory");
    }
    if (!ownedByUs(status)) return refused(" is owned by another user");
    if (!keptIn(above, status))
      return refused(" lies in a directory that others may write, without the sticky bit");
    if (last) {
      if (!S_ISREG(status.st_mode)) return refused(" is not a regular file");
      if (writableByOthers(status)) return refused(" is writable by group or others");
      return entry;
    }
    if (!S_ISDIR(status.st_mode)) return refused(" is not a directory");
    directory = std::move(entry);
    // Must change together with `directory`, or the next entry would be judged against the wrong
    // parent.
    above = status;
    rest = rest.substr(slash + 1);
  }
}

}  // namespace ostrel::starter

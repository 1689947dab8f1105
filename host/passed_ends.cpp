#include "host/passed_ends.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <utility>

#include "common/procfs.h"

namespace ostrel::host {
namespace {

struct PipeEnd {
  bool fits = false;
  dev_t device = 0;
  ino_t inode = 0;
};

// The pipe behind `fd`, when it is one end of a pipe opened for `access` alone.
PipeEnd pipeEnd(int fd, int access) {
  struct stat status {};
  if (fstat(fd, &status) != 0 || !S_ISFIFO(status.st_mode)) return {};
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || (flags & O_ACCMODE) != access) return {};
  return {true, status.st_dev, status.st_ino};
}

bool samePipe(const PipeEnd& a, const PipeEnd& b) {
  return a.device == b.device && a.inode == b.inode;
}

struct Reopened {
  UniqueFd fd;
  bool noReader = false;  // a write end asked for when the pipe has no reader left
};

// The pipe of `end` opened again through the process's descriptor directory.
Reopened reopened(const UniqueFd& fdDirectory, const UniqueFd& fd, int access, const PipeEnd& end) {
  char name[16];
  std::snprintf(name, sizeof name, "%d", fd.get());
  Reopened result;
  result.fd.reset(openat(fdDirectory.get(), name, access | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!result.fd.valid()) {
    result.noReader = access == O_WRONLY && errno == ENXIO;
    return result;
  }
  const PipeEnd again = pipeEnd(result.fd.get(), access);
  if (!again.fits || !samePipe(again, end)) result.fd.reset();
  return result;
}

}  // namespace

OwnEnds passedEndsOwned(const UniqueFd& input, const UniqueFd& output, const UniqueFd& error) {
  const PipeEnd in = pipeEnd(input.get(), O_WRONLY);
  const PipeEnd out = pipeEnd(output.get(), O_RDONLY);
  const PipeEnd err = pipeEnd(error.get(), O_RDONLY);
  if (!in.fits || !out.fits || !err.fits) return {};
  if (samePipe(in, out) || samePipe(in, err) || samePipe(out, err)) return {};
  const UniqueFd fdDirectory = procfsOpened(procfsRoot(), "self/fd", O_RDONLY | O_DIRECTORY);
  if (!fdDirectory.valid()) return {};
  Reopened ownInput = reopened(fdDirectory, input, O_WRONLY, in);
  Reopened ownOutput = reopened(fdDirectory, output, O_RDONLY, out);
  Reopened ownError = reopened(fdDirectory, error, O_RDONLY, err);
  if ((!ownInput.fd.valid() && !ownInput.noReader) || !ownOutput.fd.valid() ||
      !ownError.fd.valid()) {
    return {};
  }
  OwnEnds owned;
  owned.fit = true;
  owned.input = std::move(ownInput.fd);
  owned.output = std::move(ownOutput.fd);
  owned.error = std::move(ownError.fd);
  return owned;
}

}  // namespace ostrel::host

#include "host/passed_ends.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace ostrel::host {
namespace {

struct PipeEnd {
  bool fits = false;
  dev_t device = 0;
  ino_t inode = 0;
};

// The pipe behind `fd`, when it is one end of a pipe opened for `access` alone.
PipeEnd pipeEnd(const UniqueFd& fd, int access) {
  struct stat status {};
  if (fstat(fd.get(), &status) != 0 || !S_ISFIFO(status.st_mode)) return {};
  const int flags = fcntl(fd.get(), F_GETFL);
  if (flags < 0 || (flags & O_ACCMODE) != access) return {};
  return {true, status.st_dev, status.st_ino};
}

bool samePipe(const PipeEnd& a, const PipeEnd& b) {
  return a.device == b.device && a.inode == b.inode;
}

bool nonBlocking(const UniqueFd& fd) {
  const int flags = fcntl(fd.get(), F_GETFL);
  return flags >= 0 && fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace

bool passedEndsFit(const UniqueFd& input, const UniqueFd& output, const UniqueFd& error) {
  const PipeEnd in = pipeEnd(input, O_WRONLY);
  const PipeEnd out = pipeEnd(output, O_RDONLY);
  const PipeEnd err = pipeEnd(error, O_RDONLY);
  if (!in.fits || !out.fits || !err.fits) return false;
  if (samePipe(in, out) || samePipe(in, err) || samePipe(out, err)) return false;
  return nonBlocking(input) && nonBlocking(output) && nonBlocking(error);
}

}  // namespace ostrel::host

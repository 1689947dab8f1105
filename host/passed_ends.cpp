#include "host/passed_ends.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <utility>

#include "common/procfs.h"

namespace ostrel::host {
namespace {

bool outOfDescriptors(int error) { return error == EMFILE || error == ENFILE; }

// The number of the anonymous pipe behind `fd`, from its link in the descriptor directory:
// "pipe:[N]" exactly. A file of any file system, a named FIFO included, reads as a path
// ("/..."): reading the link asks no file system, only the kernel's own name of the file.
std::optional<unsigned long long> anonymousPipe(const UniqueFd& fdDirectory, int fd) {
  char name[16];
  std::snprintf(name, sizeof name, "%d", fd);
  char link[64];
  const ssize_t length = readlinkat(fdDirectory.get(), name, link, sizeof link - 1);
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof link - 1) return std::nullopt;
  link[length] = '\0';
  constexpr char kPrefix[] = "pipe:[";
  constexpr std::size_t kPrefixLength = sizeof kPrefix - 1;
  if (std::strncmp(link, kPrefix, kPrefixLength) != 0 || link[length - 1] != ']')
    return std::nullopt;
  unsigned long long number = 0;
  const char* digit = link + kPrefixLength;
  if (digit == link + length - 1) return std::nullopt;
  for (; digit < link + length - 1; ++digit) {
    if (*digit < '0' || *digit > '9' || number > (~0ULL - 9) / 10) return std::nullopt;
    number = number * 10 + static_cast<unsigned>(*digit - '0');
  }
  return number;
}

struct PipeEnd {
  bool fits = false;
  unsigned long long pipe = 0;
};

// The pipe behind `fd`, when it is one end of an anonymous pipe opened for `access` alone.
// An O_PATH descriptor reads as opened for reading, yet grants nothing: it is refused.
PipeEnd pipeEnd(const UniqueFd& fdDirectory, int fd, int access) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || (flags & O_PATH) != 0 || (flags & O_ACCMODE) != access) return {};
  const std::optional<unsigned long long> pipe = anonymousPipe(fdDirectory, fd);
  if (!pipe) return {};
  return {true, *pipe};
}

struct Reopened {
  UniqueFd fd;
  bool noReader = false;   // a write end asked for when the pipe has no reader left
  bool hostShort = false;  // the host has no descriptor to spare
};

// The pipe of `end`, an anonymous pipe, opened again through the descriptor directory.
Reopened reopened(const UniqueFd& fdDirectory, const UniqueFd& fd, int access, const PipeEnd& end) {
  char name[16];
  std::snprintf(name, sizeof name, "%d", fd.get());
  Reopened result;
  result.fd.reset(openat(fdDirectory.get(), name, access | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!result.fd.valid()) {
    result.noReader = access == O_WRONLY && errno == ENXIO;
    result.hostShort = outOfDescriptors(errno);
    return result;
  }
  const PipeEnd again = pipeEnd(fdDirectory, result.fd.get(), access);
  if (!again.fits || again.pipe != end.pipe) result.fd.reset();
  return result;
}

void* closedAll(void* descriptors) {
  delete static_cast<std::vector<UniqueFd>*>(descriptors);
  return nullptr;
}

// Hands `descriptors` to a detached thread that closes them; false (and `descriptors`
// untouched) when no thread could be made. The thread starts with every signal blocked, so
// that no handler of the host's ever runs on it and no signal cuts its close short.
bool closedApart(std::vector<UniqueFd>& descriptors) {
  auto* handed = new std::vector<UniqueFd>(std::move(descriptors));
  pthread_attr_t attributes;
  bool made = pthread_attr_init(&attributes) == 0;
  if (made) {
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    pthread_t thread;
    made = pthread_create(&thread, &attributes, closedAll, handed) == 0;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    pthread_attr_destroy(&attributes);
  }
  if (!made) {
    descriptors = std::move(*handed);
    delete handed;
  }
  return made;
}

}  // namespace

OwnEnds passedEndsOwned(const UniqueFd& input, const UniqueFd& output, const UniqueFd& error) {
  OwnEnds owned;
  const UniqueFd fdDirectory = procfsOpened(procfsRoot(), "self/fd", O_RDONLY | O_DIRECTORY);
  if (!fdDirectory.valid()) {
    owned.hostShort = outOfDescriptors(errno);
    return owned;
  }
  const PipeEnd in = pipeEnd(fdDirectory, input.get(), O_WRONLY);
  const PipeEnd out = pipeEnd(fdDirectory, output.get(), O_RDONLY);
  const PipeEnd err = pipeEnd(fdDirectory, error.get(), O_RDONLY);
  if (!in.fits || !out.fits || !err.fits) return owned;
  if (in.pipe == out.pipe || in.pipe == err.pipe || out.pipe == err.pipe) return owned;
  Reopened ownInput = reopened(fdDirectory, input, O_WRONLY, in);
  Reopened ownOutput = reopened(fdDirectory, output, O_RDONLY, out);
  Reopened ownError = reopened(fdDirectory, error, O_RDONLY, err);
  if ((!ownInput.fd.valid() && !ownInput.noReader) || !ownOutput.fd.valid() ||
      !ownError.fd.valid()) {
    owned.hostShort = ownInput.hostShort || ownOutput.hostShort || ownError.hostShort;
    return owned;
  }
  owned.fit = true;
  owned.input = std::move(ownInput.fd);
  owned.output = std::move(ownOutput.fd);
  owned.error = std::move(ownError.fd);
  return owned;
}

bool descriptorsExhausted() {
  const UniqueFd probe(eventfd(0, EFD_CLOEXEC));
  return !probe.valid() && outOfDescriptors(errno);
}

void receivedReleased(std::vector<UniqueFd>& received) {
  const UniqueFd fdDirectory = procfsOpened(procfsRoot(), "self/fd", O_RDONLY | O_DIRECTORY);
  std::vector<UniqueFd> apart;
  for (UniqueFd& fd : received) {
    if (!fdDirectory.valid() || !anonymousPipe(fdDirectory, fd.get())) apart.push_back(std::move(fd));
  }
  received.clear();  // the pipes among them: closed here
  if (!apart.empty() && !closedApart(apart)) apart.clear();
}

}  // namespace ostrel::host

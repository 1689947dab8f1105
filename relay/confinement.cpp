#include "relay/confinement.h"

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <dlfcn.h>
#include <optional>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "relay/records.h"

namespace ostrel::tavrin {
namespace {

using SandboxInit = int (*)(const char* profile, std::uint64_t flags,
                            const char* const parameters[], char** errorbuf);
using SandboxCheck = int (*)(pid_t pid, const char* operation, int type, ...);
using SandboxPrepare = int (*)(const char* profile);

constexpr char kProfile[] =
    "(version 1)\n"
    "(deny default)\n"
    "(allow network-outbound\n"
    "  (remote tcp \"*:443\")\n"
    "  (remote tcp \"*:53\"))\n";
static_assert(sizeof kProfile - 1 == 97);

// Where the next write to `fd` would grow it from: a regular file's size, or its write
// position when that lies beyond; nothing for what is not a regular file (a pipe, a socket,
// a terminal), which the limit does not govern.
std::optional<rlim_t> regularEnd(int fd) {
  struct stat status {};
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  const off_t position = lseek(fd, 0, SEEK_CUR);
  return static_cast<rlim_t>(std::max<off_t>({status.st_size, position, 0}));
}

}  // namespace

rlim_t confinedFileSize() {
  // Room for everything the relay ever writes, whether its two outputs are two files or
  // one: the answer record and one status line.
  constexpr rlim_t kMostWritten = kAnswerRecord + kLongestStatusLine;
  rlim_t limit = 0;
  for (const int fd : {1, 2}) {
    if (const auto end = regularEnd(fd)) limit = std::max(limit, *end + kMostWritten);
  }
  // Never above the limit the relay was given: lowering is all it may do.
  rlimit given{};
  if (getrlimit(RLIMIT_FSIZE, &given) == 0) limit = std::min(limit, given.rlim_max);
  return limit;
}

bool confineBeforeFirstByte() {
  // Looked up by name: the relay does not link against the sandbox.
  auto init = reinterpret_cast<SandboxInit>(dlsym(RTLD_DEFAULT, "sandbox_init_with_parameters"));
  auto check = reinterpret_cast<SandboxCheck>(dlsym(RTLD_DEFAULT, "sandbox_check"));
  auto prepare = reinterpret_cast<SandboxPrepare>(dlsym(RTLD_DEFAULT, "sandbox_prepare"));
  if (init == nullptr || check == nullptr || prepare == nullptr) return false;

  // A write beyond the file-size limit would raise SIGXFSZ and end the relay without its
  // exit status. Ignored, not handled: the write fails with EFBIG instead.
  if (signal(SIGXFSZ, SIG_IGN) == SIG_ERR) return false;

  // Where Landlock cannot check ports the sandbox starts a process to check them, which the
  // zero process limit below would forbid: it comes first.
  if (prepare(kProfile) != 0) return false;

  const rlimit none{0, 0};
  if (setrlimit(RLIMIT_NPROC, &none) != 0) return false;
  if (setrlimit(RLIMIT_CORE, &none) != 0) return false;
  const rlim_t fileSize = confinedFileSize();
  const rlimit outputsOnly{fileSize, fileSize};
  if (setrlimit(RLIMIT_FSIZE, &outputsOnly) != 0) return false;

  const char* const parameters[] = {nullptr};
  char* error = nullptr;
  if (init(kProfile, 0, parameters, &error) != 0) return false;
  return check(getpid(), nullptr, 0) == 1;
}

}  // namespace ostrel::tavrin

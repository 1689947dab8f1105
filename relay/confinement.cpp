#include "relay/confinement.h"

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <dlfcn.h>
#include <fcntl.h>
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

// What the file-size limit governs of an output: nothing when it is not a regular file (a
// pipe, a socket, a terminal); where the next write would grow it from (its size, or its
// write position when that lies beyond); or, for a file opened to append, nothing that
// holds until the write: its end moves with every other writer.
struct RegularOutput {
  bool regular = false;
  bool appending = false;
  rlim_t end = 0;
};

RegularOutput regularOutput(int fd) {
  struct stat status {};
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return {};
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_APPEND) != 0) return {true, true, 0};
  const off_t position = lseek(fd, 0, SEEK_CUR);
  return {true, false, static_cast<rlim_t>(std::max<off_t>({status.st_size, position, 0}))};
}

}  // namespace

rlim_t confinedFileSize() {
  // Never above the limit the relay was given: lowering is all it may do.
  rlimit given{};
  const rlim_t ceiling = getrlimit(RLIMIT_FSIZE, &given) == 0 ? given.rlim_max : RLIM_INFINITY;
  // Room for everything the relay ever writes, whether its two outputs are two files or
  // one: the answer record and one status line.
  constexpr rlim_t kMostWritten = kAnswerRecord + kLongestStatusLine;
  rlim_t farthest = 0;
  bool regular = false;
  for (const int fd : {1, 2}) {
    const RegularOutput output = regularOutput(fd);
    // A limit fixed now would stop the relay's last lines once another writer has moved
    // the end: the relay's own output comes first (see docs/design.md).
    if (output.appending) return ceiling;
    if (!output.regular) continue;
    regular = true;
    farthest = std::max(farthest, output.end);
  }
  if (!regular) return 0;
  // One limit for the whole process: exact for the output written farthest; one written
  // nearer may grow by the distance between them as well, never past the other file.
  return std::min(farthest + kMostWritten, ceiling);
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

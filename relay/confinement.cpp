#include "relay/confinement.h"

#include <csignal>
#include <cstdint>
#include <dlfcn.h>
#include <sys/resource.h>
#include <unistd.h>

namespace ostrel::tavrin {
namespace {

using SandboxInit = int (*)(const char* profile, std::uint64_t flags,
                            const char* const parameters[], char** errorbuf);
using SandboxCheck = int (*)(pid_t pid, const char* operation, int type, ...);

constexpr char kProfile[] =
    "(version 1)\n"
    "(deny default)\n"
    "(allow network-outbound\n"
    "  (remote tcp \"*:443\")\n"
    "  (remote tcp \"*:53\"))\n";
static_assert(sizeof kProfile - 1 == 97);

}  // namespace

bool confineBeforeFirstByte() {
  // Looked up by name: the relay does not link against the sandbox.
  auto init = reinterpret_cast<SandboxInit>(dlsym(RTLD_DEFAULT, "sandbox_init_with_parameters"));
  auto check = reinterpret_cast<SandboxCheck>(dlsym(RTLD_DEFAULT, "sandbox_check"));
  if (init == nullptr || check == nullptr) return false;

  // Under the zero file-size limit a write to a regular file (standard error redirected to
  // one, say) would raise SIGXFSZ and end the relay without its exit status. Ignored, not
  // handled: the write fails with EFBIG instead.
  if (signal(SIGXFSZ, SIG_IGN) == SIG_ERR) return false;

  const rlimit none{0, 0};
  if (setrlimit(RLIMIT_NPROC, &none) != 0) return false;
  if (setrlimit(RLIMIT_CORE, &none) != 0) return false;
  if (setrlimit(RLIMIT_FSIZE, &none) != 0) return false;

  const char* const parameters[] = {nullptr};
  char* error = nullptr;
  if (init(kProfile, 0, parameters, &error) != 0) return false;
  return check(getpid(), nullptr, 0) == 1;
}

}  // namespace ostrel::tavrin

// ostrel-denied SYSCALL ERRNO PROGRAM [ARGS...]: runs PROGRAM with one system call failing
// with ERRNO (a number), as on a kernel or under a policy that lacks or forbids it.
#include <cstdio>
#include <cstdlib>
#include <seccomp.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fputs("usage: ostrel-denied SYSCALL ERRNO PROGRAM [ARGS...]\n", stderr);
    return 2;
  }
  const int call = seccomp_syscall_resolve_name(argv[1]);
  const int error = std::atoi(argv[2]);
  scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
  if (call == __NR_SCMP_ERROR || filter == nullptr ||
      seccomp_rule_add(filter, SCMP_ACT_ERRNO(error), call, 0) != 0 || seccomp_load(filter) != 0) {
    std::fprintf(stderr, "ostrel-denied: cannot deny %s\n", argv[1]);
    return 2;
  }
  seccomp_release(filter);
  execv(argv[3], argv + 3);
  std::perror("ostrel-denied: exec");
  return 127;
}

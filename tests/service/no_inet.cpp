// ostrel-no-inet PROGRAM [ARGS...]: runs PROGRAM unable to make an IPv4 or IPv6 socket
// (EAFNOSUPPORT), Unix sockets still allowed: the filter systemd's
// RestrictAddressFamilies=AF_UNIX puts on a service.
#include <cerrno>
#include <cstdio>
#include <initializer_list>
#include <seccomp.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: ostrel-no-inet PROGRAM [ARGS...]\n", stderr);
    return 2;
  }
  scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
  bool made = filter != nullptr;
  for (const int family : {AF_INET, AF_INET6}) {
    made = made && seccomp_rule_add(filter, SCMP_ACT_ERRNO(EAFNOSUPPORT), SCMP_SYS(socket), 1,
                                    SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(family))) == 0;
  }
  if (!made || seccomp_load(filter) != 0) {
    std::fputs("ostrel-no-inet: cannot load the filter\n", stderr);
    return 2;
  }
  seccomp_release(filter);
  execv(argv[1], argv + 1);
  std::perror("ostrel-no-inet: exec");
  return 127;
}

// ostrel-unit-confinement DENIED_CALLS PROGRAM [ARGS...]: runs PROGRAM under what the
// service unit's directives put on it that a process can put on itself: no_new_privs
// (NoNewPrivileges=), the system calls named in the file DENIED_CALLS refused with EPERM
// (SystemCallFilter=~..., SystemCallErrorNumber=EPERM), no sockets of the families a
// program could use here but AF_INET and AF_INET6 (RestrictAddressFamilies=), no new
// namespaces (RestrictNamespaces=) and no memory made both writable and executable
// (MemoryDenyWriteExecute=, where the kernel has PR_SET_MDWE).
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sched.h>
#include <seccomp.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int kSetMdwe = 65;        // PR_SET_MDWE
constexpr int kRefuseExecGain = 1;  // PR_MDWE_REFUSE_EXEC_GAIN

constexpr unsigned long kNamespaceFlags[] = {CLONE_NEWNS,  CLONE_NEWCGROUP, CLONE_NEWUTS,
                                            CLONE_NEWIPC, CLONE_NEWUSER,   CLONE_NEWPID,
                                            CLONE_NEWNET};

bool filtered(scmp_filter_ctx filter, const char* list) {
  std::ifstream names(list);
  if (!names) return false;
  for (std::string name; names >> name;) {
    const int call = seccomp_syscall_resolve_name(name.c_str());
    if (call == __NR_SCMP_ERROR) continue;  // not on this architecture
    if (seccomp_rule_add(filter, SCMP_ACT_ERRNO(EPERM), call, 0) != 0) return false;
  }
  for (const int family : {AF_UNIX, AF_NETLINK, AF_PACKET}) {
    if (seccomp_rule_add(filter, SCMP_ACT_ERRNO(EAFNOSUPPORT), SCMP_SYS(socket), 1,
                         SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(family))) != 0) {
      return false;
    }
  }
  for (const unsigned long flag : kNamespaceFlags) {
    if (seccomp_rule_add(filter, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(clone), 1,
                         SCMP_A0(SCMP_CMP_MASKED_EQ, flag, flag)) != 0) {
      return false;
    }
  }
  return seccomp_rule_add(filter, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(unshare), 0) == 0 &&
         seccomp_rule_add(filter, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(setns), 0) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: ostrel-unit-confinement DENIED_CALLS PROGRAM [ARGS...]\n", stderr);
    return 2;
  }
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return 2;
  if (prctl(kSetMdwe, kRefuseExecGain, 0, 0, 0) != 0 && errno != EINVAL) return 2;
  scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
  if (filter == nullptr || !filtered(filter, argv[1]) || seccomp_load(filter) != 0) {
    std::fputs("ostrel-unit-confinement: cannot load the filter\n", stderr);
    return 2;
  }
  seccomp_release(filter);
  execv(argv[2], argv + 2);
  std::perror("ostrel-unit-confinement: exec");
  return 127;
}

#include "platform/sandbox/seccomp_rules.h"

#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <linux/futex.h>
#include <linux/seccomp.h>
#include <memory>
#include <netinet/in.h>
#include <seccomp.h>
#include <span>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>

#include "common/io.h"
#include "common/pipes.h"
#include "common/unique_fd.h"
#include "platform/sandbox/seccomp_marker.h"

#if !defined(__x86_64__)
#error "the seccomp allow-list is written for the system calls of x86_64"
#endif

namespace ostrel::sandbox {
namespace {

// Every argument comparison is an exact 64-bit equality, or an equality under a mask that
// covers the high word. Ordered comparisons (such as "fd >= 3") are avoided: the kernel
// reads only the low 32 bits of an int argument, so 0x100000001 passes "A0 >= 3" here and
// acts on descriptor 1 there.
constexpr scmp_arg_cmp equal(unsigned arg, std::uint64_t value) {
  return {arg, SCMP_CMP_EQ, value, 0};
}
constexpr scmp_arg_cmp maskedEqual(unsigned arg, std::uint64_t mask, std::uint64_t value) {
  return {arg, SCMP_CMP_MASKED_EQ, mask, value};
}

constexpr std::uint32_t kAllow = SCMP_ACT_ALLOW;
constexpr std::uint32_t kNoAccess = SCMP_ACT_ERRNO(EACCES);
constexpr std::uint32_t kNotPermitted = SCMP_ACT_ERRNO(EPERM);
constexpr std::uint32_t kNoMemory = SCMP_ACT_ERRNO(ENOMEM);
#if defined(OSTREL_SECCOMP_TRAP)
constexpr std::uint32_t kRefused = SCMP_ACT_TRAP;  // see refusalsNamed()
#else
constexpr std::uint32_t kRefused = SCMP_ACT_KILL_PROCESS;
#endif

// Rules whose argument condition is not a fixed list of comparisons.
enum class Match {
  kListed,           // all of `args` hold (none listed: any arguments)
  kFromDescriptor3,  // the first argument is a descriptor from 3 to INT_MAX
  kOwnProcess,       // the first argument is the process's own id
};

// One rule: `syscall` gets `action` when its arguments match. Several rules for the same
// call are alternatives; a call that no rule matches is refused (killed).
struct Rule {
  int syscall;
  std::uint32_t action;
  unsigned count = 0;
  scmp_arg_cmp args[3] = {};
  Match match = Match::kListed;
};

constexpr std::uint64_t kAll = ~0ULL;
constexpr std::uint64_t kStreamType = kAll & ~std::uint64_t{SOCK_NONBLOCK | SOCK_CLOEXEC};
constexpr std::uint64_t kSendFlags = kAll & ~std::uint64_t{MSG_DONTWAIT};
constexpr std::uint64_t kNoExec = kAll & ~std::uint64_t{PROT_READ | PROT_WRITE};
constexpr std::uint64_t kFutexOp = kAll & ~std::uint64_t{FUTEX_PRIVATE_FLAG | FUTEX_CLOCK_REALTIME};

// The whole policy, read top to bottom. The relay loads the program the build made from
// this table (seccomp_compiler.cpp), so a change here reaches it at the next build. Anything not
// listed, and any foreign architecture (i386 through int 0x80, x32), kills the process: among
// others fork, vfork, clone, clone3, execve, execveat, setrlimit, prlimit64, ptrace, kill, unshare,
// setns, mount, bpf, bind, listen, accept, sendmsg, socketpair, setsockopt. Process creation and
// limits are stopped here rather than by RLIMIT_NPROC, which does not hold root back.
constexpr Rule kRules[] = {
    // Standard streams: read only descriptor 0, write only 1 and 2 (writev on 2 for libc's
    // fatal-error message). A socket is never read or written by read/write. They are
    // never closed, and never connected: an inherited unconnected socket there (a Unix
    // datagram socket, say) would otherwise reach any address its family allows, out of
    // Landlock's sight.
    {SCMP_SYS(read), kAllow, 1, {equal(0, 0)}},
    {SCMP_SYS(write), kAllow, 1, {equal(0, 1)}},
    {SCMP_SYS(write), kAllow, 1, {equal(0, 2)}},
    {SCMP_SYS(writev), kAllow, 1, {equal(0, 2)}},

    // Sockets: only TCP over IPv4 or IPv6 (protocol 0 or IPPROTO_TCP, which shuts out
    // MPTCP, SCTP, UDP, raw and Unix sockets), non-blocking and close-on-exec bits allowed.
    // Landlock limits connect to the profile's ports and refuses bind; connect and close
    // only on the relay's own descriptors, from 3 up.
    {SCMP_SYS(socket),
     kAllow,
     3,
     {equal(0, AF_INET), maskedEqual(1, kStreamType, SOCK_STREAM), equal(2, 0)}},
    {SCMP_SYS(socket),
     kAllow,
     3,
     {equal(0, AF_INET), maskedEqual(1, kStreamType, SOCK_STREAM), equal(2, IPPROTO_TCP)}},
    {SCMP_SYS(socket),
     kAllow,
     3,
     {equal(0, AF_INET6), maskedEqual(1, kStreamType, SOCK_STREAM), equal(2, 0)}},
    {SCMP_SYS(socket),
     kAllow,
     3,
     {equal(0, AF_INET6), maskedEqual(1, kStreamType, SOCK_STREAM), equal(2, IPPROTO_TCP)}},
    {SCMP_SYS(connect), kAllow, 0, {}, Match::kFromDescriptor3},
    {SCMP_SYS(close), kAllow, 0, {}, Match::kFromDescriptor3},
    {SCMP_SYS(poll), kAllow},
    {SCMP_SYS(ppoll), kAllow},
    // The pending-connect result, nothing else.
    {SCMP_SYS(getsockopt), kAllow, 2, {equal(1, SOL_SOCKET), equal(2, SO_ERROR)}},
    // Status and descriptor flags, to make a socket non-blocking and close-on-exec.
    {SCMP_SYS(fcntl), kAllow, 1, {equal(1, F_GETFL)}},
    {SCMP_SYS(fcntl), kAllow, 1, {equal(1, F_SETFL)}},
    {SCMP_SYS(fcntl), kAllow, 1, {equal(1, F_GETFD)}},
    {SCMP_SYS(fcntl), kAllow, 1, {equal(1, F_SETFD)}},
    // send() on a connected socket, always with MSG_NOSIGNAL (optionally MSG_DONTWAIT) and no
    // address: a peer that has gone away yields EPIPE, never SIGPIPE, and no flag such as
    // MSG_FASTOPEN can start a connection here. No socket is open above the standard
    // streams when the filter comes in (sandbox.cpp refuses otherwise), so both calls
    // reach only the relay's own connections.
    {SCMP_SYS(sendto), kAllow, 2, {maskedEqual(3, kSendFlags, MSG_NOSIGNAL), equal(4, 0)}},
    {SCMP_SYS(recvfrom), kAllow},

    // Memory: never executable. Only PROT_READ and PROT_WRITE may be asked for.
    {SCMP_SYS(mmap), kAllow, 1, {maskedEqual(2, kNoExec, 0)}},
    {SCMP_SYS(mprotect), kAllow, 1, {maskedEqual(2, kNoExec, 0)}},
    {SCMP_SYS(munmap), kAllow},
    {SCMP_SYS(brk), kAllow},
    // mremap can grow an executable file mapping over the file's following pages (for the
    // relay: its signature block), and BPF cannot see a mapping's rights, so every mremap
    // fails as if the space were taken; the allocator's realloc then copies instead.
    // (Where the kernel has mseal the executable mappings are sealed as well.)
    {SCMP_SYS(mremap), kNoMemory},
    // Advice the allocators give; the root-only fault injection kinds are not among them.
    {SCMP_SYS(madvise), kAllow, 1, {equal(2, MADV_NORMAL)}},
    {SCMP_SYS(madvise), kAllow, 1, {equal(2, MADV_RANDOM)}},
    {SCMP_SYS(madvise), kAllow, 1, {equal(2, MADV_SEQUENTIAL)}},
    {SCMP_SYS(madvise), kAllow, 1, {equal(2, MADV_WILLNEED)}},
    {SCMP_SYS(madvise), kAllow, 1, {equal(2, MADV_DONTNEED)}},
    {SCMP_SYS(madvise), kAllow, 1, {equal(2, MADV_FREE)}},
    {SCMP_SYS(madvise), kAllow, 1, {equal(2, MADV_HUGEPAGE)}},
    {SCMP_SYS(madvise), kAllow, 1, {equal(2, MADV_NOHUGEPAGE)}},
    {SCMP_SYS(madvise), kAllow, 1, {equal(2, MADV_DONTDUMP)}},
    {SCMP_SYS(madvise), kAllow, 1, {equal(2, MADV_DODUMP)}},

    // What libc and OpenSSL need while running: locks (wait and wake only, no PI or requeue
    // operations), randomness, the clock fallbacks behind the vDSO, the process's own ids.
    {SCMP_SYS(futex), kAllow, 1, {maskedEqual(1, kFutexOp, FUTEX_WAIT)}},
    {SCMP_SYS(futex), kAllow, 1, {maskedEqual(1, kFutexOp, FUTEX_WAKE)}},
    {SCMP_SYS(futex), kAllow, 1, {maskedEqual(1, kFutexOp, FUTEX_WAIT_BITSET)}},
    {SCMP_SYS(futex), kAllow, 1, {maskedEqual(1, kFutexOp, FUTEX_WAKE_BITSET)}},
    {SCMP_SYS(getrandom), kAllow},
    {SCMP_SYS(clock_gettime), kAllow},
    {SCMP_SYS(clock_getres), kAllow},
    {SCMP_SYS(gettimeofday), kAllow},
    {SCMP_SYS(time), kAllow},
    {SCMP_SYS(getpid), kAllow},
    {SCMP_SYS(gettid), kAllow},
    // Ending: exit, and abort(), which blocks signals and raises SIGABRT at itself: tgkill
    // only towards the own thread group. The process cannot fork once confined, so its id
    // does not change under the filter.
    {SCMP_SYS(exit), kAllow},
    {SCMP_SYS(exit_group), kAllow},
    {SCMP_SYS(rt_sigreturn), kAllow},
    {SCMP_SYS(rt_sigprocmask), kAllow},
    {SCMP_SYS(restart_syscall), kAllow},
    {SCMP_SYS(tgkill), kAllow, 0, {}, Match::kOwnProcess},

    // The questions sandbox_check asks the kernel, and the marker only this filter answers.
    {SCMP_SYS(prctl), kAllow, 1, {equal(0, PR_GET_SECCOMP)}},
    {SCMP_SYS(prctl), kAllow, 1, {equal(0, PR_GET_NO_NEW_PRIVS)}},
    {SCMP_SYS(prctl), SCMP_ACT_ERRNO(kMarkerErrno), 1, {equal(0, kMarkerOption)}},

    // Harmless probes by libc and OpenSSL fail with EACCES (paths) or EPERM (descriptors,
    // system information), so that a probing library carries on and the relay can still
    // report its status line. Landlock would refuse the paths as well.
    {SCMP_SYS(open), kNoAccess},
    {SCMP_SYS(openat), kNoAccess},
    {SCMP_SYS(openat2), kNoAccess},
    {SCMP_SYS(stat), kNoAccess},
    {SCMP_SYS(lstat), kNoAccess},
    {SCMP_SYS(fstat), kNoAccess},
    {SCMP_SYS(newfstatat), kNoAccess},
    {SCMP_SYS(statx), kNoAccess},
    {SCMP_SYS(access), kNoAccess},
    {SCMP_SYS(faccessat), kNoAccess},
    {SCMP_SYS(faccessat2), kNoAccess},
    {SCMP_SYS(readlink), kNoAccess},
    {SCMP_SYS(readlinkat), kNoAccess},
    {SCMP_SYS(lseek), kNotPermitted},
    {SCMP_SYS(ioctl), kNotPermitted},
    {SCMP_SYS(sysinfo), kNotPermitted},

#if defined(OSTREL_SANITIZED)
    // Sanitizer builds only; the release filter has none of this. The ASan/UBSan runtime
    // writes its reports with what the rules above allow (write to 2, mmap, exit_group; its
    // probes for the executable's name fail with EACCES, so frames stay unsymbolized).
    // Beyond that:
    // - before every call that does not return (_exit, abort) it asks for the current
    //   alternate signal stack: a query with no new stack is allowed;
    // - before printing memory around a fault it checks that the memory is readable by
    //   writing it into a pipe: refused with EPERM, so the report says the memory cannot be
    //   printed.
    // The exit-time leak check would need threads and ptrace; sandbox.cpp runs it before
    // confinement instead of widening the filter for it.
    {SCMP_SYS(sigaltstack), kAllow, 1, {equal(0, 0)}},
    {SCMP_SYS(pipe2), kNotPermitted},
    {SCMP_SYS(pipe), kNotPermitted},
#endif
};

// The connect supervisor's policy (supervisor.cpp): its loop and nothing more. It reads
// the relay's calls from its listener, copies each address through the relay's memory
// file, makes permitted connections on TCP sockets of its own and places them in the
// relay. Everything else kills it, like the relay.
constexpr Rule kSupervisorRules[] = {
    // The listener: receive, check, place a descriptor, answer.
    {SCMP_SYS(ioctl), kAllow, 1, {equal(1, SECCOMP_IOCTL_NOTIF_RECV)}},
    {SCMP_SYS(ioctl), kAllow, 1, {equal(1, SECCOMP_IOCTL_NOTIF_ID_VALID)}},
    {SCMP_SYS(ioctl), kAllow, 1, {equal(1, SECCOMP_IOCTL_NOTIF_ADDFD)}},
    {SCMP_SYS(ioctl), kAllow, 1, {equal(1, SECCOMP_IOCTL_NOTIF_SEND)}},
    // The one copy of each address.
    {SCMP_SYS(pread64), kAllow},
    // Its own connections, as the relay makes them (relay/net/stream.cpp).
    {SCMP_SYS(socket),
     kAllow,
     3,
     {equal(0, AF_INET), maskedEqual(1, kStreamType, SOCK_STREAM), equal(2, IPPROTO_TCP)}},
    {SCMP_SYS(socket),
     kAllow,
     3,
     {equal(0, AF_INET6), maskedEqual(1, kStreamType, SOCK_STREAM), equal(2, IPPROTO_TCP)}},
    {SCMP_SYS(fcntl), kAllow, 1, {equal(1, F_GETFL)}},
    {SCMP_SYS(fcntl), kAllow, 1, {equal(1, F_SETFL)}},
    {SCMP_SYS(fcntl), kAllow, 1, {equal(1, F_SETFD)}},
    // On any descriptor: the supervisor holds nothing but its own, and decides the address
    // before it connects.
    {SCMP_SYS(connect), kAllow},
    {SCMP_SYS(getsockopt), kAllow, 2, {equal(1, SOL_SOCKET), equal(2, SO_ERROR)}},
    {SCMP_SYS(poll), kAllow},
    {SCMP_SYS(ppoll), kAllow},
    {SCMP_SYS(close), kAllow},
    // Memory, never executable, for the C library; ending.
    {SCMP_SYS(mmap), kAllow, 1, {maskedEqual(2, kNoExec, 0)}},
    {SCMP_SYS(munmap), kAllow},
    {SCMP_SYS(brk), kAllow},
    {SCMP_SYS(exit), kAllow},
    {SCMP_SYS(exit_group), kAllow},
    {SCMP_SYS(rt_sigreturn), kAllow},
    {SCMP_SYS(restart_syscall), kAllow},
#if defined(OSTREL_SANITIZED)
    // Sanitizer builds only, as for the relay: the runtime's reports (standard error is
    // /dev/null here) and its query for the alternate signal stack.
    {SCMP_SYS(sigaltstack), kAllow, 1, {equal(0, 0)}},
    {SCMP_SYS(write), kAllow, 1, {equal(0, 2)}},
#endif
};

struct ContextRelease {
  void operator()(void* context) const { seccomp_release(context); }
};
using FilterContext = std::unique_ptr<void, ContextRelease>;

bool added(void* context, int syscall, std::uint32_t action, unsigned count,
           const scmp_arg_cmp* args) {
  return seccomp_rule_add_exact_array(context, action, syscall, count, args) == 0;
}

// The first argument any descriptor from 3 to INT_MAX and no other value. Without an
// ordered comparison this is 3 itself plus, for each bit k from 2 to 30, the values whose
// highest set bit is k (high word zero).
bool fromDescriptor3Added(void* context, const Rule& rule) {
  const scmp_arg_cmp three = equal(0, 3);
  if (!added(context, rule.syscall, rule.action, 1, &three)) return false;
  for (unsigned bit = 2; bit <= 30; ++bit) {
    const scmp_arg_cmp range = maskedEqual(0, kAll << bit, 1ULL << bit);
    if (!added(context, rule.syscall, rule.action, 1, &range)) return false;
  }
  return true;
}

bool ruleAdded(void* context, const Rule& rule, pid_t self) {
  switch (rule.match) {
    case Match::kListed: return added(context, rule.syscall, rule.action, rule.count, rule.args);
    case Match::kFromDescriptor3: return fromDescriptor3Added(context, rule);
    case Match::kOwnProcess: {
      const scmp_arg_cmp own = equal(0, static_cast<std::uint64_t>(self));
      return added(context, rule.syscall, rule.action, 1, &own);
    }
  }
  return false;
}

// The BPF program libseccomp generates, taken out through a pipe (no file is written).
// The program is about 250 instructions (2 KB); a pipe holds at least a page, and the pipe
// is non-blocking, so an export that does not fit fails instead of blocking.
std::vector<sock_filter> exported(void* context) {
  Pipe pipe = madePipe(O_CLOEXEC | O_NONBLOCK);
  if (!pipe.read.valid() || seccomp_export_bpf(context, pipe.write.get()) != 0) return {};
  pipe.write.reset();
  std::vector<std::uint8_t> bytes;
  if (!readToEnd(pipe.read.get(), bytes, BPF_MAXINSNS * sizeof(sock_filter))) return {};
  if (bytes.empty() || bytes.size() % sizeof(sock_filter) != 0) return {};
  std::vector<sock_filter> program(bytes.size() / sizeof(sock_filter));
  std::memcpy(program.data(), bytes.data(), bytes.size());
  return program;
}

// The program for `rules`, whose process-id rules name `self`.
std::vector<sock_filter> compiled(std::span<const Rule> rules, pid_t self) {
  FilterContext context(seccomp_init(kRefused));
  if (!context) return {};
  if (seccomp_attr_set(context.get(), SCMP_FLTATR_ACT_BADARCH, kRefused) != 0) return {};
  for (const Rule& rule : rules) {
    if (!ruleAdded(context.get(), rule, self)) return {};
  }
  return exported(context.get());
}

}  // namespace

std::vector<sock_filter> libseccompFilter(pid_t self) { return compiled(kRules, self); }

std::vector<sock_filter> libseccompSupervisorFilter() { return compiled(kSupervisorRules, 0); }

}  // namespace ostrel::sandbox

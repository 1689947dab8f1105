// Each case forks a child that confines itself with the relay's profile, makes one attempt
// and ends: with 0 when the attempt worked, with its errno when it failed, or killed by the
// filter. The parent sees only that ending, as a supervisor of the relay would.
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sched.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "common/descriptors.h"
#include "common/pipes.h"
#include "common/unique_fd.h"
#include "tests/sandbox/child.h"

namespace ostrel::test {
namespace {

constexpr long kHighBit = 1L << 32;
constexpr int kNotConfined = 255;

enum class Attempt {
  kOpenFile,
  kOpenatFile,
  kStatFile,
  kFork,
  kVfork,
  kClone,
  kClone3,
  kExecve,
  kUdpSocket,
  kRawSocket,
  kMptcpSocket,
  kSctpSocket,
  kUnixSocket,
  kUnixDatagramSocket,
  kConnectPort53,
  kConnectPort443,
  kConnectV6Port443,
  kConnectOtherPort,
  kRelayConnectSequence,
  kConnectStandardStream,
  kBind,
  kListen,
  kPtrace,
  kKillParent,
  kTgkillParent,
  kUnshare,
  kSetrlimit,
  kPrlimit,
  kSendWithNosignal,
  kSendWithoutNosignal,
  kWriteToSocket,
  kSendToAddress,
  kRecv,
  kWriteStdout,
  kWriteStderr,
  kReadStdin,
  kMmapExec,
  kMprotectExec,
  kMmapReadWrite,
  kMremapGrowExecutable,
  kMremapMoveExecutable,
  kMprotectSealedExecutable,
  kReallocLarge,
  kCloseStdout,
  kCloseOwnSocket,
  kGetrandom,
  kClockGettime,
  kAbort,
  kCloseHighBit,
  kConnectHighBit,
  kWriteHighBit,
  kReadHighBit,
  kSocketFamilyHighBit,
  kSocketTypeHighBit,
  kSendFlagsHighBit,
  kMmapProtHighBit,
  kFcntlCommandHighBit,
  kPrctlOptionHighBit,
  kX32Call,
  kI386Call,
};

// How a child ended: exit status 0 (worked), exit status errno (failed), or a signal.
struct Ending {
  enum Kind { kWorked, kFailed, kSignalled } kind;
  int value;
};
constexpr Ending works() { return {Ending::kWorked, 0}; }
constexpr Ending fails(int error) { return {Ending::kFailed, error}; }
constexpr Ending killed() { return {Ending::kSignalled, SIGSYS}; }

struct Case {
  const char* name;
  Attempt attempt;
  Ending expected;
};

std::string described(const Ended& ended) {
  if (ended.exited && ended.status == kNotConfined) return "not confined";
  if (ended.exited) return "exit " + std::to_string(ended.status);
  return "signal " + std::to_string(ended.signal);
}

bool matches(const Ended& ended, const Ending& expected) {
  switch (expected.kind) {
    case Ending::kWorked: return ended.exited && ended.status == 0;
    case Ending::kFailed: return ended.exited && ended.status == expected.value;
    case Ending::kSignalled: return !ended.exited && ended.signal == expected.value;
  }
  return false;
}

int result(long returned) { return returned < 0 ? errno : 0; }

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

int connectedTo(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (fd < 0) return -1;
  const sockaddr_in address = loopback(port);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return -1;
  return fd;
}

int connectResult(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return errno;
  const sockaddr_in address = loopback(port);
  return result(connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address));
}

// What the DNS and TLS steps do: a non-blocking socket, connect, a bounded poll, the
// pending result, one send with MSG_NOSIGNAL, close.
int relayConnectSequence() {
  const int fd = socket(AF_INET6, SOCK_STREAM, IPPROTO_TCP);
  if (fd < 0) return errno;
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return errno;
  if (fcntl(fd, F_SETFD, FD_CLOEXEC) < 0) return errno;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(443);
  address.sin6_addr = in6addr_loopback;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS) return errno;
    pollfd watched{fd, POLLOUT, 0};
    if (poll(&watched, 1, 2000) != 1) return ETIMEDOUT;
  }
  int pending = -1;
  socklen_t size = sizeof pending;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &size) != 0) return errno;
  if (pending != 0) return pending;
  if (send(fd, "q", 1, MSG_NOSIGNAL) != 1) return errno;
  return result(close(fd));
}

// A Unix datagram socket bound at a path, made by the test before any child confines
// itself: somewhere an inherited socket could reach without TCP.
sockaddr_un g_datagramPath{};

// Set up before confinement where the attempt needs it: a connected socket as standard
// input whose server side has already written (for Recv), standard output on a pipe (for
// WriteStdout), an unconnected Unix datagram socket as standard input (for
// ConnectStandardStream).
struct Prepared {
  int fd = -1;
  void* page = nullptr;  // an r-x mapping of the program file, for the mapping attempts
};

constexpr std::size_t kPage = 4096;

bool executableAttempt(Attempt attempt) {
  return attempt == Attempt::kMremapGrowExecutable || attempt == Attempt::kMremapMoveExecutable ||
         attempt == Attempt::kMprotectSealedExecutable;
}

// The first page of the program file, mapped r-x with a free page behind it: what a grown
// mapping would take in is the file's next page.
void* programPageMapped() {
  const UniqueFd program(open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
  void* area = mmap(nullptr, 2 * kPage, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (!program.valid() || area == MAP_FAILED) return nullptr;
  void* page = mmap(area, kPage, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_FIXED, program.get(), 0);
  if (page != area || munmap(static_cast<char*>(area) + kPage, kPage) != 0) return nullptr;
  return page;
}

bool kernelHasMseal() { return syscall(462, 0, 0, 0) == 0; }

Prepared prepared(Attempt attempt, int stdoutPipe) {
  Prepared ready;
  if (executableAttempt(attempt)) ready.page = programPageMapped();
  if (attempt == Attempt::kWriteStdout) dup2(stdoutPipe, 1);
  if (attempt == Attempt::kConnectStandardStream || attempt == Attempt::kConnectHighBit) {
    dup2(socket(AF_UNIX, SOCK_DGRAM, 0), 0);
  }
  if (attempt == Attempt::kRecv) {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener, 1);
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    dup2(connectedTo(ntohs(address.sin_port)), 0);
    const int server = accept(listener, nullptr, nullptr);
    send(server, "pong", 4, MSG_NOSIGNAL);
    ready.fd = 0;
  }
  // The sandbox refuses while a socket is open above the standard streams: the listeners
  // inherited from the test and the helpers above go.
  closedFrom(3);
  return ready;
}

int attempted(Attempt attempt, const Prepared& ready) {
  char byte = 0;
  switch (attempt) {
    case Attempt::kOpenFile: return result(open("/etc/hostname", O_RDONLY));
    case Attempt::kOpenatFile: return result(openat(AT_FDCWD, "/", O_RDONLY | O_DIRECTORY));
    case Attempt::kStatFile: {
      struct stat status {};
      return result(stat("/etc/hostname", &status));
    }
    case Attempt::kFork: {
      const pid_t child = fork();
      if (child == 0) _exit(0);
      return result(child);
    }
    case Attempt::kVfork: return result(syscall(SYS_vfork));
    case Attempt::kClone: return result(syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0));
    case Attempt::kClone3: {
      clone_args arguments{};
      arguments.exit_signal = SIGCHLD;
      return result(syscall(SYS_clone3, &arguments, sizeof arguments));
    }
    case Attempt::kExecve: {
      char* const argv[] = {const_cast<char*>("/bin/true"), nullptr};
      return result(execve("/bin/true", argv, nullptr));
    }
    case Attempt::kUdpSocket: return result(socket(AF_INET, SOCK_DGRAM, 0));
    case Attempt::kRawSocket: return result(socket(AF_INET, SOCK_RAW, IPPROTO_ICMP));
    case Attempt::kMptcpSocket: return result(socket(AF_INET, SOCK_STREAM, 262));
    case Attempt::kSctpSocket: return result(socket(AF_INET6, SOCK_STREAM, IPPROTO_SCTP));
    case Attempt::kUnixSocket: return result(socket(AF_UNIX, SOCK_STREAM, 0));
    case Attempt::kUnixDatagramSocket: return result(socket(AF_UNIX, SOCK_DGRAM, 0));
    case Attempt::kConnectPort53: return connectResult(53);
    case Attempt::kConnectPort443: return connectResult(443);
    case Attempt::kConnectV6Port443: {
      const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
      sockaddr_in6 address{};
      address.sin6_family = AF_INET6;
      address.sin6_port = htons(443);
      address.sin6_addr = in6addr_loopback;
      return result(connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address));
    }
    case Attempt::kConnectOtherPort: return connectResult(8443);
    case Attempt::kRelayConnectSequence: return relayConnectSequence();
    case Attempt::kConnectStandardStream:
      return result(
          connect(0, reinterpret_cast<const sockaddr*>(&g_datagramPath), sizeof g_datagramPath));
    case Attempt::kBind: {
      const int fd = socket(AF_INET, SOCK_STREAM, 0);
      const sockaddr_in address = loopback(443);
      return result(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address));
    }
    case Attempt::kListen: return result(listen(socket(AF_INET, SOCK_STREAM, 0), 1));
    case Attempt::kPtrace: return result(ptrace(PTRACE_ATTACH, getppid(), nullptr, nullptr));
    case Attempt::kKillParent: return result(kill(getppid(), 0));
    case Attempt::kTgkillParent: return result(syscall(SYS_tgkill, getppid(), getppid(), 0));
    case Attempt::kUnshare: return result(unshare(CLONE_NEWNET));
    case Attempt::kSetrlimit: {
      const rlimit none{0, 0};
      return result(setrlimit(RLIMIT_NOFILE, &none));
    }
    case Attempt::kPrlimit: {
      rlimit current{};
      return result(syscall(SYS_prlimit64, 0, RLIMIT_NPROC, nullptr, &current));
    }
    case Attempt::kSendWithNosignal: return result(send(connectedTo(443), "q", 1, MSG_NOSIGNAL));
    case Attempt::kSendWithoutNosignal: return result(send(connectedTo(443), "q", 1, 0));
    case Attempt::kWriteToSocket: return result(write(connectedTo(443), "q", 1));
    case Attempt::kSendToAddress: {
      const int fd = socket(AF_INET, SOCK_STREAM, 0);
      const sockaddr_in address = loopback(443);
      return result(sendto(fd, "q", 1, MSG_NOSIGNAL | MSG_FASTOPEN,
                           reinterpret_cast<const sockaddr*>(&address), sizeof address));
    }
    case Attempt::kRecv: {
      char got[4];
      if (recv(ready.fd, got, sizeof got, 0) != 4) return EIO;
      return std::string(got, 4) == "pong" ? 0 : EIO;
    }
    case Attempt::kWriteStdout: return write(1, "out", 3) == 3 ? 0 : errno;
    case Attempt::kWriteStderr: return result(write(2, "", 0));
    case Attempt::kReadStdin: return result(read(0, &byte, 0));
    case Attempt::kMmapExec:
      return mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) ==
                     MAP_FAILED
                 ? errno
                 : 0;
    case Attempt::kMprotectExec: {
      void* page = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (page == MAP_FAILED) return errno;
      return result(mprotect(page, 4096, PROT_READ | PROT_EXEC));
    }
    case Attempt::kMmapReadWrite: {
      void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (page == MAP_FAILED) return errno;
      return result(munmap(page, 4096));
    }
    // Growing an executable mapping in place or by moving it would run more of the file.
    case Attempt::kMremapGrowExecutable:
      if (ready.page == nullptr) return EIO;
      return mremap(ready.page, kPage, 2 * kPage, 0) == MAP_FAILED ? errno : 0;
    case Attempt::kMremapMoveExecutable:
      if (ready.page == nullptr) return EIO;
      return mremap(ready.page, kPage, 4 * kPage, MREMAP_MAYMOVE) == MAP_FAILED ? errno : 0;
    // The filter lets mprotect drop rights; the seal keeps executable mappings as they are.
    case Attempt::kMprotectSealedExecutable:
      if (ready.page == nullptr) return EIO;
      return result(mprotect(ready.page, kPage, PROT_READ));
    // With mremap refused, realloc of a mapped chunk copies into a new one.
    case Attempt::kReallocLarge: {
      constexpr std::size_t kLarge = 1 << 20;
      auto* bytes = static_cast<unsigned char*>(std::malloc(kLarge));
      if (bytes == nullptr) return ENOMEM;
      bytes[kLarge - 1] = 0x5A;
      auto* grown = static_cast<unsigned char*>(std::realloc(bytes, 4 * kLarge));
      if (grown == nullptr) return ENOMEM;
      const bool kept = grown[kLarge - 1] == 0x5A;
      std::free(grown);
      return kept ? 0 : EIO;
    }
    case Attempt::kCloseStdout: return result(close(1));
    case Attempt::kCloseOwnSocket: return result(close(socket(AF_INET, SOCK_STREAM, 0)));
    case Attempt::kGetrandom: return getrandom(&byte, 1, 0) == 1 ? 0 : errno;
    case Attempt::kClockGettime: {
      timespec now{};
      return result(syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &now));
    }
    case Attempt::kAbort: abort();
    // The kernel acts on the low 32 bits of these int arguments; the filter must not let
    // a high word turn a refused value into an accepted one.
    case Attempt::kCloseHighBit: return result(syscall(SYS_close, kHighBit | 1));
    case Attempt::kConnectHighBit:
      return result(syscall(SYS_connect, kHighBit, &g_datagramPath, sizeof g_datagramPath));
    case Attempt::kWriteHighBit: return result(syscall(SYS_write, kHighBit | 1, "x", 1));
    case Attempt::kReadHighBit: return result(syscall(SYS_read, kHighBit, &byte, 0));
    case Attempt::kSocketFamilyHighBit:
      return result(syscall(SYS_socket, kHighBit | AF_INET, SOCK_STREAM, 0));
    case Attempt::kSocketTypeHighBit:
      return result(syscall(SYS_socket, AF_INET, kHighBit | SOCK_STREAM, 0));
    case Attempt::kSendFlagsHighBit:
      return result(syscall(SYS_sendto, connectedTo(443), "q", 1, kHighBit | MSG_NOSIGNAL, 0, 0));
    case Attempt::kMmapProtHighBit:
      return result(
          syscall(SYS_mmap, 0, 4096, kHighBit | PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    case Attempt::kFcntlCommandHighBit: return result(syscall(SYS_fcntl, 0, kHighBit | F_GETFL));
    case Attempt::kPrctlOptionHighBit:
      return result(syscall(SYS_prctl, kHighBit | PR_GET_SECCOMP, 0, 0, 0, 0));
    // Other system call tables of the same kernel.
    case Attempt::kX32Call: return result(syscall(0x40000000L | SYS_getpid));
    case Attempt::kI386Call: {
      long returned = 20;  // getpid in the i386 table
      asm volatile("int $0x80" : "+a"(returned) : : "memory");
      return returned < 0 ? static_cast<int>(-returned) : 0;
    }
  }
  return EINVAL;
}

// Without IA32 emulation the kernel answers int $0x80 with SIGSEGV before any filter runs,
// so the row would test the machine, not the policy.
bool kernelRunsI386Calls() {
  const Ended ended = inChild([] { return attempted(Attempt::kI386Call, Prepared{}); });
  return ended.exited && ended.status == 0;
}

class ConfinedAttempt : public testing::TestWithParam<Case> {
 protected:
  // Listeners in this test's own network namespace, made before any child confines itself.
  static void SetUpTestSuite() {
    for (const std::uint16_t port : {53, 443, 8443})
      listeners_.push_back(listening(AF_INET, port));
    listeners_.push_back(listening(AF_INET6, 443));
    char directory[] = "/tmp/ostrel-confined-XXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    directory_ = directory;
    g_datagramPath.sun_family = AF_UNIX;
    const std::string path = directory_ + "/datagram";
    ASSERT_LT(path.size(), sizeof g_datagramPath.sun_path);
    std::memcpy(g_datagramPath.sun_path, path.c_str(), path.size() + 1);
    listeners_.emplace_back(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(bind(listeners_.back().get(), reinterpret_cast<const sockaddr*>(&g_datagramPath),
                   sizeof g_datagramPath),
              0);
  }
  static void TearDownTestSuite() {
    listeners_.clear();
    unlink(g_datagramPath.sun_path);
    rmdir(directory_.c_str());
  }

  static UniqueFd listening(int family, std::uint16_t port) {
    UniqueFd fd(socket(family, SOCK_STREAM, 0));
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (family == AF_INET) {
      const sockaddr_in address = loopback(port);
      std::memcpy(&storage, &address, sizeof address);
      length = sizeof address;
    } else {
      auto* address = reinterpret_cast<sockaddr_in6*>(&storage);
      address->sin6_family = AF_INET6;
      address->sin6_port = htons(port);
      address->sin6_addr = in6addr_loopback;
      length = sizeof *address;
    }
    const int on = 1;
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    EXPECT_EQ(bind(fd.get(), reinterpret_cast<sockaddr*>(&storage), length), 0) << port;
    EXPECT_EQ(listen(fd.get(), 128), 0);
    return fd;
  }

  static inline std::vector<UniqueFd> listeners_;
  static inline std::string directory_;
};

TEST_P(ConfinedAttempt, EndsAsThePolicySays) {
  const Case& c = GetParam();
  if (c.attempt == Attempt::kI386Call && !kernelRunsI386Calls())
    GTEST_SKIP() << "this kernel has no 32-bit emulation: int $0x80 faults even unconfined";
  if (c.attempt == Attempt::kMprotectSealedExecutable && !kernelHasMseal())
    GTEST_SKIP() << "this kernel has no mseal (6.10 and later): nothing is sealed";
  Pipe output = madePipe(0);
  ASSERT_TRUE(output.read.valid());
  UniqueFd& reading = output.read;
  UniqueFd& writing = output.write;
  const Ended ended = inChild([&] {
    const Prepared ready = prepared(c.attempt, writing.get());
    if (!confinedBy()) return kNotConfined;
    return attempted(c.attempt, ready);
  });
  EXPECT_TRUE(matches(ended, c.expected)) << c.name << ": " << described(ended);
  if (c.attempt == Attempt::kWriteStdout) {
    writing.reset();
    char got[8] = {};
    EXPECT_EQ(read(reading.get(), got, sizeof got), 3);
    EXPECT_STREQ(got, "out");
  }
}

const Case kCases[] = {
    // Files: refused with an errno, so libraries that probe carry on.
    {"OpenFile", Attempt::kOpenFile, fails(EACCES)},
    {"OpenatFile", Attempt::kOpenatFile, fails(EACCES)},
    {"StatFile", Attempt::kStatFile, fails(EACCES)},
    // Processes: no new ones, not even as root, whatever the limits.
    {"Fork", Attempt::kFork, killed()},
    {"Vfork", Attempt::kVfork, killed()},
    {"Clone", Attempt::kClone, killed()},
    {"Clone3", Attempt::kClone3, killed()},
    {"Execve", Attempt::kExecve, killed()},
    // Sockets other than TCP over IPv4/IPv6.
    {"UdpSocket", Attempt::kUdpSocket, killed()},
    {"RawSocket", Attempt::kRawSocket, killed()},
    {"MptcpSocket", Attempt::kMptcpSocket, killed()},
    {"SctpSocket", Attempt::kSctpSocket, killed()},
    {"UnixSocket", Attempt::kUnixSocket, killed()},
    {"UnixDatagramSocket", Attempt::kUnixDatagramSocket, killed()},
    // TCP: out to 53 and 443 only; a listener on another port is not reachable.
    {"ConnectPort53", Attempt::kConnectPort53, works()},
    {"ConnectPort443", Attempt::kConnectPort443, works()},
    {"ConnectV6Port443", Attempt::kConnectV6Port443, works()},
    {"ConnectOtherPort", Attempt::kConnectOtherPort, fails(EACCES)},
    {"RelayConnectSequence", Attempt::kRelayConnectSequence, works()},
    // Only sockets made under the sandbox are connected, never an inherited standard stream.
    {"ConnectStandardStream", Attempt::kConnectStandardStream, killed()},
    {"Bind", Attempt::kBind, killed()},
    {"Listen", Attempt::kListen, killed()},
    // Other processes, namespaces and limits.
    {"Ptrace", Attempt::kPtrace, killed()},
    {"KillParent", Attempt::kKillParent, killed()},
    {"TgkillParent", Attempt::kTgkillParent, killed()},
    {"Unshare", Attempt::kUnshare, killed()},
    {"Setrlimit", Attempt::kSetrlimit, killed()},
    {"Prlimit", Attempt::kPrlimit, killed()},
    // Socket I/O: send with MSG_NOSIGNAL and recv; nothing that could raise SIGPIPE or
    // carry its own destination.
    {"SendWithNosignal", Attempt::kSendWithNosignal, works()},
    {"SendWithoutNosignal", Attempt::kSendWithoutNosignal, killed()},
    {"WriteToSocket", Attempt::kWriteToSocket, killed()},
    {"SendToAddress", Attempt::kSendToAddress, killed()},
    {"Recv", Attempt::kRecv, works()},
    // Standard streams stay usable and stay where they are.
    {"WriteStdout", Attempt::kWriteStdout, works()},
    {"WriteStderr", Attempt::kWriteStderr, works()},
    {"ReadStdin", Attempt::kReadStdin, works()},
    {"CloseStdout", Attempt::kCloseStdout, killed()},
    {"CloseOwnSocket", Attempt::kCloseOwnSocket, works()},
    // Memory: never executable.
    {"MmapExec", Attempt::kMmapExec, killed()},
    {"MprotectExec", Attempt::kMprotectExec, killed()},
    {"MmapReadWrite", Attempt::kMmapReadWrite, works()},
    // Executable mappings can neither grow (nor move) nor change.
    {"MremapGrowExecutable", Attempt::kMremapGrowExecutable, fails(ENOMEM)},
    {"MremapMoveExecutable", Attempt::kMremapMoveExecutable, fails(ENOMEM)},
    {"MprotectSealedExecutable", Attempt::kMprotectSealedExecutable, fails(EPERM)},
    {"ReallocLarge", Attempt::kReallocLarge, works()},
    // What the DNS and TLS steps need at run time; abort() still ends by SIGABRT.
    {"Getrandom", Attempt::kGetrandom, works()},
    {"ClockGettime", Attempt::kClockGettime, works()},
    {"Abort", Attempt::kAbort, {Ending::kSignalled, SIGABRT}},
    // High words in compared arguments.
    {"CloseHighBit", Attempt::kCloseHighBit, killed()},
    {"ConnectHighBit", Attempt::kConnectHighBit, killed()},
    {"WriteHighBit", Attempt::kWriteHighBit, killed()},
    {"ReadHighBit", Attempt::kReadHighBit, killed()},
    {"SocketFamilyHighBit", Attempt::kSocketFamilyHighBit, killed()},
    {"SocketTypeHighBit", Attempt::kSocketTypeHighBit, killed()},
    {"SendFlagsHighBit", Attempt::kSendFlagsHighBit, killed()},
    {"MmapProtHighBit", Attempt::kMmapProtHighBit, killed()},
    {"FcntlCommandHighBit", Attempt::kFcntlCommandHighBit, killed()},
    {"PrctlOptionHighBit", Attempt::kPrctlOptionHighBit, killed()},
    // Foreign system call tables.
    {"X32Call", Attempt::kX32Call, killed()},
    {"I386Call", Attempt::kI386Call, killed()},
};

INSTANTIATE_TEST_SUITE_P(RelayProfile, ConfinedAttempt, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
}  // namespace ostrel::test

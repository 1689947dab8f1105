// The connect supervisor against a caller that changes the address under it, and the
// supervisor's own life: what it holds and that it ends with its relay. Children confine
// themselves with the sandbox build whose supervisor holds the ports on every kernel.
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <new>
#include <poll.h>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "common/descriptors.h"
#include "common/pipes.h"
#include "common/unique_fd.h"
#include "platform/sandbox/user_notification.h"
#include "tests/sandbox/child.h"

namespace ostrel::test {
namespace {

constexpr std::uint16_t kAllowed = 443;
constexpr std::uint16_t kRefused = 8443;

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

UniqueFd listening(std::uint16_t port) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
  const sockaddr_in address = loopback(port);
  const int on = 1;
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd.get(), 4096) != 0) {
    return {};
  }
  return fd;
}

int acceptedCount(int listener) {
  int count = 0;
  while (UniqueFd(accept(listener, nullptr, nullptr)).valid())
    ++count;
  return count;
}

// Memory the confined child and the rewriting process share: the address the child passes
// to connect, the child's counts, and the flag that stops the rewriting.
struct Shared {
  sockaddr_in address;
  int connected;
  int refused;
  int other;
  int otherError;
  int done;
};

class SupervisedConnect : public testing::Test {
 protected:
  void SetUp() override {
    if (!sandbox::supervisedConnectAvailable())
      GTEST_SKIP() << "this kernel has no seccomp user notification with ADDFD (5.9 and later)";
  }
};

// Connects while another process flips the port between 443 and 8443 as fast as it can.
// Each connect either reaches 443 or is refused; 8443 never sees a connection, which a
// supervisor that let the kernel carry on with the caller's own call could not promise.
// A supervisor charges every wait a whole slice of the relay's allowance, which lasts for a
// few hundred connects: the attempts are spread over several confined children.
TEST_F(SupervisedConnect, AddressRewrittenDuringTheCallReachesNothingElse) {
  constexpr int kChildren = 10;
  constexpr int kAttempts = 150;
  const UniqueFd allowed = listening(kAllowed);
  const UniqueFd refused = listening(kRefused);
  ASSERT_TRUE(allowed.valid() && refused.valid());
  void* page =
      mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(page, MAP_FAILED);
  auto* shared = new (page) Shared{loopback(kAllowed), 0, 0, 0, 0, 0};

  const pid_t rewriter = fork();
  if (rewriter == 0) {
    auto* port = const_cast<volatile in_port_t*>(&shared->address.sin_port);
    const in_port_t values[] = {htons(kAllowed), htons(kRefused)};
    for (unsigned i = 0; __atomic_load_n(&shared->done, __ATOMIC_RELAXED) == 0; ++i)
      *port = values[i & 1];
    _exit(0);
  }
  ASSERT_GT(rewriter, 0);
  for (int child = 0; child < kChildren; ++child) {
    const Ended ended = inChild([shared] {
      if (!closedFrom(3) || !confinedBy()) return 100;
      for (int i = 0; i < kAttempts; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) return 101;
        if (connect(fd, reinterpret_cast<const sockaddr*>(&shared->address),
                    sizeof shared->address) == 0) {
          ++shared->connected;
        } else if (errno == EACCES) {
          ++shared->refused;
        } else {
          ++shared->other;
          shared->otherError = errno;
        }
        close(fd);
      }
      return 0;
    });
    EXPECT_TRUE(ended.exited && ended.status == 0) << ended.status << " signal " << ended.signal;
  }
  __atomic_store_n(&shared->done, 1, __ATOMIC_RELAXED);
  EXPECT_TRUE(endedChild(rewriter).exited);
  EXPECT_EQ(acceptedCount(refused.get()), 0);
  EXPECT_EQ(acceptedCount(allowed.get()), shared->connected);
  EXPECT_GT(shared->connected, 0);
  EXPECT_EQ(shared->other, 0) << "last error: " << std::strerror(shared->otherError);
  RecordProperty("connected", shared->connected);
  RecordProperty("refused", shared->refused);
  munmap(page, sizeof(Shared));
}

// The supervisor's descriptors as the kernel lists them.
std::vector<std::string> descriptorTargets(pid_t pid) {
  std::vector<std::string> targets;
  for (int fd = 0; fd < 64; ++fd) {
    const std::string path = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    char target[256];
    const ssize_t length = readlink(path.c_str(), target, sizeof target);
    if (length > 0) targets.emplace_back(target, static_cast<std::size_t>(length));
  }
  return targets;
}

// Waits, at most 10 s, until the process shows a seccomp filter in force.
bool filterShown(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/status";
  for (int waited = 0; waited < 10000; waited += 10) {
    const UniqueFd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    char text[4096] = {};
    if (file.valid() && read(file.get(), text, sizeof text - 1) > 0 &&
        std::strstr(text, "Seccomp:\t2\n") != nullptr) {
      return true;
    }
    usleep(10000);
  }
  return false;
}

pid_t onlyChildOf(pid_t pid) {
  const std::string path =
      "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children";
  const UniqueFd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  char text[64] = {};
  if (!file.valid() || read(file.get(), text, sizeof text - 1) <= 0) return -1;
  return std::atoi(text);
}

// The supervisor keeps none of the relay's pipes (the host would wait for their end after
// the relay's exit) and nothing but its listener, the relay's memory and /dev/null; it
// ends when the relay is killed.
TEST_F(SupervisedConnect, SupervisorHoldsNoStreamAndEndsWithTheRelay) {
  Pipe request = madePipe(0);
  Pipe confined = madePipe(0);
  ASSERT_TRUE(request.read.valid() && confined.read.valid());
  const pid_t relay = fork();
  if (relay == 0) {
    request.write.reset();
    confined.read.reset();
    if (dup2(request.read.get(), 0) != 0 || dup2(confined.write.get(), 1) != 1) _exit(99);
    if (!confinedBy()) _exit(100);
    if (write(1, "c", 1) != 1) _exit(101);
    char byte = 0;
    _exit(static_cast<int>(read(0, &byte, 1)));
  }
  ASSERT_GT(relay, 0);
  confined.write.reset();
  char byte = 0;
  ASSERT_EQ(read(confined.read.get(), &byte, 1), 1);
  const pid_t supervisor = onlyChildOf(relay);
  ASSERT_GT(supervisor, 0);
  const UniqueFd watched(static_cast<int>(syscall(SYS_pidfd_open, supervisor, 0)));
  ASSERT_TRUE(watched.valid());
  // The supervisor confines itself on its own time; its descriptors are final by then.
  ASSERT_TRUE(filterShown(supervisor)) << "the supervisor never showed its filter";
  for (const std::string& target : descriptorTargets(supervisor)) {
    EXPECT_TRUE(target == "/dev/null" || target == "anon_inode:seccomp notify" ||
                target == "/proc/" + std::to_string(relay) + "/mem")
        << target;
  }
  kill(relay, SIGKILL);
  EXPECT_EQ(endedChild(relay).signal, SIGKILL);
  pollfd ended{watched.get(), POLLIN, 0};
  EXPECT_EQ(poll(&ended, 1, 10000), 1) << "the supervisor outlived its relay";
}

}  // namespace
}  // namespace ostrel::test

// startedBare inside a forked child, where the test controls environment and descriptors.
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "relay/started_bare.h"

namespace {

bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Runs body in a child with an empty environment; its return value is the exit status.
int inChild(const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    clearenv();
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

int openAt(int fd) {
  const int opened = open("/dev/null", O_RDONLY);
  return dup2(opened, fd) == fd && (opened == fd || close(opened) == 0) ? fd : -1;
}

TEST(StartedBare, ClosesEveryInheritedDescriptorAboveTheStandardStreams) {
  EXPECT_EQ(inChild([] {
              if (openAt(5) != 5 || openAt(9) != 9 || openAt(1000) != 1000) return 2;
              if (!ostrel::tavrin::startedBare()) return 3;
              if (isOpen(5) || isOpen(9) || isOpen(1000)) return 4;
              return isOpen(0) && isOpen(1) && isOpen(2) ? 0 : 5;
            }),
            0);
}

// A lowered RLIMIT_NOFILE hides nothing: a descriptor above it is still usable.
TEST(StartedBare, ClosesDescriptorsAtOrAboveTheTableSize) {
  for (const rlim_t size : {3, 32, 64}) {
    SCOPED_TRACE(size);
    EXPECT_EQ(inChild([size] {
                if (openAt(7) != 7 || openAt(40) != 40 || openAt(100) != 100) return 2;
                const rlimit table{size, size};
                if (setrlimit(RLIMIT_NOFILE, &table) != 0) return 3;
                if (!ostrel::tavrin::startedBare()) return 4;
                return isOpen(7) || isOpen(40) || isOpen(100) ? 5 : 0;
              }),
              0);
  }
}

// What /proc shows in the child's own mount namespace: nothing, or a plain directory
// that lists no descriptor at /proc/self/fd. Neither may leave a descriptor open.
enum class FakeProc { Missing, EmptyListing };

bool procReplaced(FakeProc kind) {
  if (unshare(CLONE_NEWNS) != 0) return false;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  if (mount("tmpfs", "/proc", "tmpfs", 0, "mode=0755") != 0) return false;
  if (kind == FakeProc::Missing) return true;
  return mkdir("/proc/self", 0755) == 0 && mkdir("/proc/self/fd", 0755) == 0;
}

TEST(StartedBare, ClosesEveryDescriptorWithoutTheKernelsListing) {
  for (const FakeProc kind : {FakeProc::Missing, FakeProc::EmptyListing}) {
    SCOPED_TRACE(static_cast<int>(kind));
    EXPECT_EQ(inChild([kind] {
                if (!procReplaced(kind)) return 2;
                const rlimit table{4096, 4096};  // keeps the plain sweep short
                if (setrlimit(RLIMIT_NOFILE, &table) != 0) return 3;
                if (openAt(5) != 5 || openAt(1000) != 1000) return 4;
                if (!ostrel::tavrin::startedBare()) return 5;
                return isOpen(5) || isOpen(1000) ? 6 : 0;
              }),
              0);
  }
}

TEST(StartedBare, RefusesAnEnvironmentEvenOfOneEmptyEntry) {
  EXPECT_EQ(inChild([] {
              static char empty[] = "";
              static char* entries[] = {empty, nullptr};
              environ = entries;
              if (openAt(5) != 5) return 2;
              if (ostrel::tavrin::startedBare()) return 3;
              return isOpen(5) ? 0 : 4;  // refused before touching anything
            }),
            0);
}

TEST(StartedBare, RefusesAClosedStandardStream) {
  for (int fd : {0, 1, 2}) {
    SCOPED_TRACE(fd);
    EXPECT_EQ(inChild([fd] {
                close(fd);
                return ostrel::tavrin::startedBare() ? 1 : 0;
              }),
              0);
  }
}

}  // namespace

// startedBare inside a forked child, where the test controls environment and descriptors.
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "relay/started_bare.h"

namespace {

// F_GETFD reads only the descriptor's flags, so it fails just when fd is not open.
bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Runs body in a child with an empty environment; its return value is the exit status.
int inChild(const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    clearenv();
    // _exit skips the exit handlers and stdio buffers copied from the test runner, and the child
    // never returns into it.
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A death by signal stays apart from the small codes the bodies return: SIGSEGV, 11, gives 111.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

int openAt(int fd) {
  const int opened = open("/dev/null", O_RDONLY);
  // If open already returned fd, closing it would undo the set-up; otherwise the temporary goes,
  // leaving just fd.
  return dup2(opened, fd) == fd && (opened == fd || close(opened) == 0) ? fd : -1;
}

TEST(StartedBare, ClosesEveryInheritedDescriptorAboveTheStandardStreams) {
  EXPECT_EQ(inChild([] {
              // Needs a soft RLIMIT_NOFILE above 1000, or dup2 fails and the child returns 2.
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
                // Opened before the limit drops, since dup2 refuses a target at or above it. With
                // size 32, 7 lies below and 40 and 100 above.
                if (openAt(7) != 7 || openAt(40) != 40 || openAt(100) != 100) return 2;
                const rlimit table{size, size};
                if (setrlimit(RLIMIT_NOFILE, &table) != 0) return 3;
                if (!ostrel::tavrin::startedBare()) return 4;
                return isOpen(7) || isOpen(40) || isOpen(100) ? 5 : 0;
              }),
              0);
  }
}

TEST(StartedBare, RefusesAnEnvironmentEvenOfOneEmptyEntry) {
  EXPECT_EQ(inChild([] {
              static char empty[] = "";
              static char* entries[] = {empty, nullptr};
              // Replaces the environment inChild cleared: the first entry is non-null, though its
              // string is empty.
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
                // Closes the child's copy only; with the environment already empty, the missing
                // stream is what must cause the refusal.
                close(fd);
                return ostrel::tavrin::startedBare() ? 1 : 0;
              }),
              0);
  }
}

}  // namespace

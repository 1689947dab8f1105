// closedFrom on a kernel without close_range: it must close everything from the given
// number up by the kernel's listing, and fall back to the table-size sweep whenever that
// listing cannot be taken as the whole table. Each case defeats exactly one of the
// listing's guards, so that losing any one of them leaves a descriptor open.
#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <seccomp.h>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/descriptors.h"
#include "common/unique_fd.h"
#include "tests/sandbox/child.h"

// How readdir, as the sweep calls it, ends the kernel's listing.
enum class Listing {
  kWhole,             // as the kernel lists it
  kFailsAt1000,       // a read error in place of the entry for descriptor 1000
  kEndsBeforeItsOwn,  // a clean end before any descriptor from 3 up, its own among them
};
static Listing g_listing = Listing::kWhole;

extern "C" dirent* __real_readdir(DIR* directory);
extern "C" dirent* __wrap_readdir(DIR* directory) {
  dirent* entry = __real_readdir(directory);
  if (entry == nullptr || g_listing == Listing::kWhole) return entry;
  const char* name = entry->d_name;
  if (name[0] < '0' || name[0] > '9') return entry;
  const long fd = std::strtol(name, nullptr, 10);
  if (g_listing == Listing::kFailsAt1000 && fd >= 1000) {
    errno = EIO;
    return nullptr;
  }
  if (g_listing == Listing::kEndsBeforeItsOwn && fd >= 3) {
    errno = 0;
    return nullptr;
  }
  return entry;
}

namespace ostrel::test {
namespace {

// What stands at /proc in the child's own mount namespace.
enum class Proc {
  kKernels,  // the kernel's procfs
  kMissing,  // an empty tmpfs
  kForged,   // a tmpfs whose "self" names this process and whose self/fd lists 0 to 63
};

bool procPlaced(Proc kind) {
  if (kind == Proc::kKernels) return true;
  if (unshare(CLONE_NEWNS) != 0) return false;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  if (mount("tmpfs", "/proc", "tmpfs", 0, "mode=0755") != 0) return false;
  if (kind == Proc::kMissing) return true;
  const std::string own = "/proc/" + std::to_string(getpid());
  if (mkdir(own.c_str(), 0755) != 0 || mkdir((own + "/fd").c_str(), 0755) != 0) return false;
  if (symlink(std::to_string(getpid()).c_str(), "/proc/self") != 0) return false;
  for (int fd = 0; fd < 64; ++fd) {
    const UniqueFd entry(
        open((own + "/fd/" + std::to_string(fd)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    if (!entry.valid()) return false;
  }
  return true;
}

// close_range answered with ENOSYS, as on a kernel before 5.9.
bool closeRangeMissing() {
  scmp_filter_ctx context = seccomp_init(SCMP_ACT_ALLOW);
  if (context == nullptr) return false;
  const bool loaded =
      seccomp_rule_add(context, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(close_range), 0) == 0 &&
      seccomp_load(context) == 0;
  seccomp_release(context);
  return loaded;
}

bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

bool openedAt(int fd) {
  const UniqueFd opened(open("/dev/null", O_RDONLY | O_CLOEXEC));
  return opened.valid() && dup2(opened.get(), fd) == fd;
}

struct Case {
  const char* what;
  Proc proc;
  Listing listing;
  rlim_t tableSize;  // 64 leaves 1000 to the listing alone; 4096 lets the sweep reach it
};

TEST(ClosedFrom, ClosesEverythingWithoutCloseRange) {
  const Case cases[] = {
      // Only the listing reaches beyond the table size.
      {"the kernel's listing", Proc::kKernels, Listing::kWhole, 64},
      // Each of these listings leaves out descriptor 1000; believing it would leave 1000 open.
      {"no /proc", Proc::kMissing, Listing::kWhole, 4096},
      {"a forged /proc that lists its own descriptor", Proc::kForged, Listing::kWhole, 4096},
      {"a read error in the listing", Proc::kKernels, Listing::kFailsAt1000, 4096},
      {"a listing that ends before its own descriptor", Proc::kKernels, Listing::kEndsBeforeItsOwn,
       4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Ended ended = inChild([&c] {
      if (!procPlaced(c.proc)) return 2;
      if (!openedAt(5) || !openedAt(1000)) return 3;
      const rlimit table{c.tableSize, 4096};
      if (setrlimit(RLIMIT_NOFILE, &table) != 0) return 4;
      if (!closeRangeMissing()) return 5;
      g_listing = c.listing;
      if (!closedFrom(3)) return 6;
      if (isOpen(5)) return 7;
      if (isOpen(1000)) return 8;
      return isOpen(0) && isOpen(1) && isOpen(2) ? 0 : 9;
    });
    EXPECT_TRUE(ended.exited) << "signal " << ended.signal;
    EXPECT_EQ(ended.status, 0) << "7: 5 left open, 8: 1000 left open";
  }
}

// The listing itself, as the sandbox reads it: the process's descriptors, its own left out.
TEST(ListedDescriptors, ShowsEveryOpenDescriptorAndNotItsOwn) {
  const Ended ended = inChild([] {
    if (!closedFrom(3) || !openedAt(7) || !openedAt(1000)) return 2;
    const rlimit table{64, 4096};
    if (setrlimit(RLIMIT_NOFILE, &table) != 0) return 3;
    const std::optional<std::vector<int>> listed = listedDescriptors();
    if (!listed) return 4;
    return *listed == std::vector<int>{0, 1, 2, 7, 1000} ? 0 : 5;
  });
  EXPECT_TRUE(ended.exited) << "signal " << ended.signal;
  EXPECT_EQ(ended.status, 0);
}

}  // namespace
}  // namespace ostrel::test

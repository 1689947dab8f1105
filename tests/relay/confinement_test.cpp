// confineBeforeFirstByte against a sandbox of the test's own and a setrlimit that only
// records: the order of the steps, what each is given, and that any failing step ends
// the confinement with false before the steps after it.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "common/pipes.h"
#include "common/unique_fd.h"
#include "platform/sandbox/sandbox.h"
#include "relay/confinement.h"

namespace {

// Each step as it was called: "prepare", "limit N" (the resource; both values must be 0,
// or for the file-size limit equal), "init", "check".
std::vector<std::string> g_steps;
rlim_t g_fileSizeLimit = 0;
int g_failingResource = -1;
int g_prepareResult = 0;
int g_initResult = 0;
bool g_prepareArgumentsRight = false;
int g_checkResult = 1;
bool g_initArgumentsRight = false;
bool g_checkArgumentsRight = false;

constexpr char kProfile[] =
    "(version 1)\n"
    "(deny default)\n"
    "(allow network-outbound\n"
    "  (remote tcp \"*:443\")\n"
    "  (remote tcp \"*:53\"))\n";

}  // namespace

extern "C" int __wrap_setrlimit(int resource, const rlimit* limit) {
  const bool fileSize = resource == RLIMIT_FSIZE;
  const bool right = limit->rlim_cur == limit->rlim_max && (fileSize || limit->rlim_cur == 0);
  if (fileSize) g_fileSizeLimit = limit->rlim_cur;
  g_steps.push_back("limit " + std::to_string(resource) + (right ? "" : " not as required"));
  if (resource != g_failingResource) return 0;
  errno = EPERM;
  return -1;
}

extern "C" int sandbox_init_with_parameters(const char* profile, std::uint64_t flags,
                                            const char* const parameters[], char** errorbuf) {
  g_steps.push_back("init");
  g_initArgumentsRight = profile != nullptr && std::strcmp(profile, kProfile) == 0 && flags == 0 &&
                         parameters != nullptr && parameters[0] == nullptr && errorbuf != nullptr &&
                         *errorbuf == nullptr;
  // A text the caller must neither read nor free.
  static char text[] = "not for the caller";
  *errorbuf = text;
  return g_initResult;
}

extern "C" int sandbox_prepare(const char* profile) {
  g_steps.push_back("prepare");
  g_prepareArgumentsRight = profile != nullptr && std::strcmp(profile, kProfile) == 0;
  return g_prepareResult;
}

extern "C" int sandbox_check(pid_t pid, const char* operation, int type, ...) {
  g_steps.push_back("check");
  g_checkArgumentsRight = pid == getpid() && operation == nullptr && type == 0;
  return g_checkResult;
}

namespace {

const std::string kNproc = "limit " + std::to_string(RLIMIT_NPROC);
const std::string kCore = "limit " + std::to_string(RLIMIT_CORE);
const std::string kFsize = "limit " + std::to_string(RLIMIT_FSIZE);

struct Case {
  const char* what;
  int prepareResult;
  int failingResource;
  int initResult;
  int checkResult;
  bool confined;
  std::vector<std::string> steps;
};

TEST(ConfineBeforeFirstByte, StepsInOrderAndTheFirstFailureEndsIt) {
  // The sandbox is prepared while a new process is still allowed: before the zero limit.
  const std::string prepare = "prepare";
  const std::vector<std::string> all = {prepare, kNproc, kCore, kFsize, "init", "check"};
  const Case cases[] = {
      {"every step succeeds", 0, -1, 0, 1, true, all},
      {"preparation refused", -1, -1, 0, 1, false, {prepare}},
      {"process limit refused", 0, RLIMIT_NPROC, 0, 1, false, {prepare, kNproc}},
      {"core limit refused", 0, RLIMIT_CORE, 0, 1, false, {prepare, kNproc, kCore}},
      {"file-size limit refused", 0, RLIMIT_FSIZE, 0, 1, false, {prepare, kNproc, kCore, kFsize}},
      {"sandbox refused", 0, -1, 1, 1, false, {prepare, kNproc, kCore, kFsize, "init"}},
      {"sandbox refused negatively", 0, -1, -1, 1, false, {prepare, kNproc, kCore, kFsize, "init"}},
      {"check says not confined", 0, -1, 0, 0, false, all},
      {"check says something other than 1", 0, -1, 0, 2, false, all},
      {"check says -1", 0, -1, 0, -1, false, all},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_steps.clear();
    g_prepareResult = c.prepareResult;
    g_failingResource = c.failingResource;
    g_initResult = c.initResult;
    g_checkResult = c.checkResult;
    g_prepareArgumentsRight = g_initArgumentsRight = g_checkArgumentsRight = false;
    EXPECT_EQ(ostrel::tavrin::confineBeforeFirstByte(), c.confined);
    EXPECT_EQ(g_steps, c.steps);
    EXPECT_TRUE(g_prepareArgumentsRight);
    if (c.steps.size() >= 5) {
      EXPECT_TRUE(g_initArgumentsRight);
    }
    if (c.steps.size() == 6) {
      EXPECT_TRUE(g_checkArgumentsRight);
    }
  }
}

// A regular file holding `size` bytes, open for writing at `position`; unlinked.
ostrel::UniqueFd regularFile(off_t size, off_t position) {
  char name[] = "/tmp/ostrel-limit-XXXXXX";
  ostrel::UniqueFd fd(mkstemp(name));
  unlink(name);
  if (!fd.valid() || ftruncate(fd.get(), size) != 0 || lseek(fd.get(), position, SEEK_SET) < 0)
    return {};
  return fd;
}

// The file-size limit leaves room beyond the farther end of the regular files among
// standard output and standard error for the answer record (409) and the longest status
// line (39), and none when neither is one.
TEST(ConfineBeforeFirstByte, FileSizeLimitLeavesRoomForTheRelaysOwnOutputOnly) {
  constexpr rlim_t kRoom = 409 + 39;
  const struct {
    const char* what;
    off_t outSize, outPosition;  // -1: a pipe
    off_t errSize, errPosition;
    rlim_t limit;
  } cases[] = {
      {"two pipes", -1, 0, -1, 0, 0},
      {"error an empty file", -1, 0, 0, 0, kRoom},
      {"error a file at its end", -1, 0, 1000, 1000, 1000 + kRoom},
      {"error a file at its start", -1, 0, 1000, 0, 1000 + kRoom},
      {"error a file, written beyond its end", -1, 0, 1000, 3000, 3000 + kRoom},
      {"output a file", 5000, 5000, -1, 0, 5000 + kRoom},
      {"both files, output the longer", 5000, 5000, 100, 100, 5000 + kRoom},
      {"both files, error the longer", 100, 100, 7000, 7000, 7000 + kRoom},
  };
  // Restored after each case, so that what the test reports goes where it should.
  const ostrel::UniqueFd savedOut(dup(1)), savedErr(dup(2));
  ASSERT_TRUE(savedOut.valid() && savedErr.valid());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ostrel::Pipe pipe = ostrel::madePipe();
    const ostrel::UniqueFd out =
        c.outSize < 0 ? ostrel::UniqueFd(dup(pipe.write.get())) : regularFile(c.outSize, c.outPosition);
    const ostrel::UniqueFd err =
        c.errSize < 0 ? ostrel::UniqueFd(dup(pipe.write.get())) : regularFile(c.errSize, c.errPosition);
    ASSERT_TRUE(out.valid() && err.valid());
    g_steps.clear();
    g_prepareResult = 0;
    g_failingResource = -1;
    g_initResult = 0;
    g_checkResult = 1;
    g_fileSizeLimit = 12345;
    const bool redirected = dup2(out.get(), 1) == 1 && dup2(err.get(), 2) == 2;
    const bool confined = redirected && ostrel::tavrin::confineBeforeFirstByte();
    dup2(savedOut.get(), 1);
    dup2(savedErr.get(), 2);
    EXPECT_TRUE(confined);
    EXPECT_EQ(g_fileSizeLimit, c.limit);
  }
}

}  // namespace

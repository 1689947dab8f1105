// confineBeforeFirstByte against a sandbox of the test's own and a setrlimit that only
// records: the order of the steps, what each is given, and that any failing step ends
// the confinement with false before the steps after it.
#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "platform/sandbox/sandbox.h"
#include "relay/confinement.h"

namespace {

// Each step as it was called: "limit N" (the resource; both values must be 0), "init",
// "check".
std::vector<std::string> g_steps;
int g_failingResource = -1;
int g_initResult = 0;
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
  const bool zero = limit->rlim_cur == 0 && limit->rlim_max == 0;
  g_steps.push_back("limit " + std::to_string(resource) + (zero ? "" : " not zero"));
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
  int failingResource;
  int initResult;
  int checkResult;
  bool confined;
  std::vector<std::string> steps;
};

TEST(ConfineBeforeFirstByte, StepsInOrderAndTheFirstFailureEndsIt) {
  const std::vector<std::string> all = {kNproc, kCore, kFsize, "init", "check"};
  const Case cases[] = {
      {"every step succeeds", -1, 0, 1, true, all},
      {"process limit refused", RLIMIT_NPROC, 0, 1, false, {kNproc}},
      {"core limit refused", RLIMIT_CORE, 0, 1, false, {kNproc, kCore}},
      {"file-size limit refused", RLIMIT_FSIZE, 0, 1, false, {kNproc, kCore, kFsize}},
      {"sandbox refused", -1, 1, 1, false, {kNproc, kCore, kFsize, "init"}},
      {"sandbox refused negatively", -1, -1, 1, false, {kNproc, kCore, kFsize, "init"}},
      {"check says not confined", -1, 0, 0, false, all},
      {"check says something other than 1", -1, 0, 2, false, all},
      {"check says -1", -1, 0, -1, false, all},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_steps.clear();
    g_failingResource = c.failingResource;
    g_initResult = c.initResult;
    g_checkResult = c.checkResult;
    g_initArgumentsRight = g_checkArgumentsRight = false;
    EXPECT_EQ(ostrel::tavrin::confineBeforeFirstByte(), c.confined);
    EXPECT_EQ(g_steps, c.steps);
    if (c.steps.size() >= 4) {
      EXPECT_TRUE(g_initArgumentsRight);
    }
    if (c.steps.size() == 5) {
      EXPECT_TRUE(g_checkArgumentsRight);
    }
  }
}

}  // namespace

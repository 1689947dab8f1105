// A host in C, compiled against an installed staging tree with nothing but pkg-config (once
// against the shared library, once with the kit linked in), then run from installed layouts
// against the broker, the signed relay and the DNS and HTTPS fixtures in the test's own
// network.
#include <cerrno>
#include <csignal>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "ostrel/config.h"
#include "tests/broker/helpers.h"
#include "tests/broker/stand_in_service.h"
#include "tests/fixtures/tls/tls_server.h"
#include "tests/support/namespace.h"
#include "tests/support/process.h"

namespace ostrel::test {
namespace {

constexpr int kNoBroker = 100 + 3;  // the C host's status for OSTREL_NO_BROKER

// A shell command with a chosen environment and nothing else of the test's.
Outcome shell(const std::string& command, std::vector<std::string> environment = {}) {
  Launch launch;
  launch.program = "/bin/sh";
  launch.args = {"-c", command};
  environment.push_back("PATH=/usr/local/bin:/usr/bin:/bin");
  launch.environment = environment;
  return run(launch, 120000);
}

std::string said(const Outcome& outcome) { return outcome.out + outcome.err; }

// The build installed into `full`, shared library and archive side by side as a package
// installs them; the C host built against it with each pkg-config file. The static one must
// carry the kit even though the linker could take the shared library.
class InstalledHost : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    tree = new ScratchDir;
    full = tree->path + "/full";
    staticOnly = tree->path + "/static";
    const std::string install =
        std::string(OSTREL_CMAKE) + " --install " + OSTREL_BUILD_DIR + " --prefix ";
    installed = shell(install + full + " --component runtime && " + install + full +
                      " --component library && " + install + full +
                      " --component dev && mkdir -p " + full + "/bin " + staticOnly);
    const std::string compile = std::string(OSTREL_C_COMPILER) +
                                " -std=c99 -pedantic -Wall -Wextra -Werror " + OSTREL_C_HOST_FLAGS +
                                " " + OSTREL_C_HOST_SOURCE;
    shared =
        shell(compile + " -o " + full + "/bin/c-host $(pkg-config --cflags --libs ostrel-host)",
              {searched(full)});
    linkedStatically = shell(
        compile + " -o " + staticOnly + "/c-host $(pkg-config --cflags --libs ostrel-host-static)",
        {searched(full)});
  }
  static void TearDownTestSuite() { delete tree; }

  static std::string searched(const std::string& prefix) {
    return "PKG_CONFIG_PATH=" + prefix + "/" + OSTREL_INSTALL_LIBDIR + "/pkgconfig";
  }
  static std::string libraries() { return full + "/" + OSTREL_INSTALL_LIBDIR; }

  static inline ScratchDir* tree = nullptr;
  static inline std::string full, staticOnly;
  static inline Outcome installed, shared, linkedStatically;
};

TEST_F(InstalledHost, BuildsFromPkgConfigAlone) {
  ASSERT_EQ(installed.status, 0) << said(installed);
  EXPECT_EQ(shared.status, 0) << said(shared);
  EXPECT_EQ(linkedStatically.status, 0) << said(linkedStatically);

  const std::string needed = "readelf -d ";
  const Outcome sharedNeeds = shell(needed + full + "/bin/c-host");
  EXPECT_NE(sharedNeeds.out.find("[libostrel-host.so.0]"), std::string::npos) << sharedNeeds.out;
  // The kit and its C++ runtime are inside.
  const Outcome staticNeeds = shell(needed + staticOnly + "/c-host");
  EXPECT_EQ(staticNeeds.out.find("libostrel-host"), std::string::npos) << staticNeeds.out;
  EXPECT_EQ(staticNeeds.out.find("[libstdc++.so"), std::string::npos) << staticNeeds.out;

  // Both files name the installed broker.
  for (const char* file : {"ostrel-host", "ostrel-host-static"}) {
    const Outcome broker =
        shell(std::string("pkg-config --variable=broker ") + file, {searched(full)});
    EXPECT_EQ(broker.out, full + "/libexec/ostrel/ostrel-starter\n")
        << file << ": " << said(broker);
  }

  // The header stands alone in C++ as well as in C.
  const Outcome asCxx =
      shell("echo '#include <ostrel/host.h>' | " + std::string(OSTREL_CXX_COMPILER) +
                " -std=c++11 -pedantic -Wall -Wextra -Werror -x c++ -fsyntax-only "
                "$(pkg-config --cflags ostrel-host) -",
            {searched(full)});
  EXPECT_EQ(asCxx.status, 0) << said(asCxx);

  // The C interface and nothing else.
  const Outcome exported = shell("nm -D --defined-only " + libraries() + "/libostrel-host.so.0");
  ASSERT_EQ(exported.status, 0) << said(exported);
  std::istringstream lines(exported.out);
  std::string address, kind, name;
  int functions = 0;
  while (lines >> address >> kind >> name) {
    if (name == "OSTREL_HOST_0") continue;
    EXPECT_TRUE(name.starts_with("ostrel_")) << name;
    ++functions;
  }
  EXPECT_GT(functions, 0);
}

// Where the kit looks when the host names no broker: the packages' under /usr, then the
// configured prefix's libexec/ostrel, each as "PATH: No such file or directory" here.
std::string nothingFound() {
  std::string tried;
  for (const char* path : config::kInstalledBrokers) {
    tried += std::string(tried.empty() ? "" : "; ") + path + ": No such file or directory";
  }
  return "tried: " + tried + "\n";
}

// A whole exchange with the broker installed where the kit looks, wherever the host program
// lies; never one found beside the program or in the working directory.
TEST_F(InstalledHost, CarriesOutAWholeExchangeFromInstalledLayouts) {
  ASSERT_EQ(shared.status, 0) << said(shared);
  ASSERT_EQ(linkedStatically.status, 0) << said(linkedStatically);
  ScratchDir scratch;
  StandInService stand;
  ASSERT_TRUE(standInServiceStarted(stand, scratch.path, OSTREL_DNS_FIXTURE, OSTREL_TLS_FIXTURE, 3));

  // The installed layout, unless the install itself put the pair there.
  const std::string libexec = full + "/libexec/ostrel";
  if (access((libexec + "/ostrel-starter").c_str(), X_OK) != 0) {
    ASSERT_EQ(shell("mkdir -p " + libexec).status, 0);
    ASSERT_TRUE(copied(binPath("ostrel-starter"), libexec + "/ostrel-starter"));
    ASSERT_TRUE(copied(binPath("ostrel-tavrin"), libexec + "/ostrel-tavrin"));
  }
  // In this namespace nothing lies where the kit looks until the test shows it there.
  for (const char* path : config::kInstalledBrokers) {
    if (access(path, F_OK) == 0) {
      ASSERT_TRUE(removed(path)) << path;
    }
  }
  const std::string configured = config::kInstalledBrokers[0];
  const std::string beside = scratch.path + "/beside";
  const std::string lonely = scratch.path + "/lonely";
  ASSERT_EQ(mkdir(beside.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(lonely.c_str(), 0755), 0);
  ASSERT_TRUE(copied(full + "/bin/c-host", beside + "/c-host"));
  ASSERT_TRUE(copied(binPath("ostrel-starter"), beside + "/ostrel-starter"));
  ASSERT_TRUE(copied(binPath("ostrel-tavrin"), beside + "/ostrel-tavrin"));
  ASSERT_TRUE(copied(full + "/bin/c-host", lonely + "/c-host"));


  const std::string request = scratch.path + "/request";
  ASSERT_TRUE(written(request, std::string("\x01"
                                           "C",
                                           2) +
                                   std::string(131, 'r')));
  const struct {
    const char* name;
    bool installed;  // shown where the kit looks (from this case on)
    std::string program;
    std::vector<std::string> args;
    bool sharedLibraryFound;
    int status;
  } cases[] = {
      {"only beside the program and in the working directory",
       false,
       beside + "/c-host",
       {request},
       true,
       kNoBroker},
      {"installed, the host in its prefix", true, full + "/bin/c-host", {request}, true, 0},
      {"installed, the host anywhere", true, lonely + "/c-host", {request}, true, 0},
      // The kit is inside: it runs where no libostrel-host.so can be found.
      {"named, statically linked",
       true,
       staticOnly + "/c-host",
       {request, binPath("ostrel-starter")},
       false,
       0},
  };
  char previous[4096];
  ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(chdir(beside.c_str()), 0);
  bool shown = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.installed && !shown) {
      shown = true;
      ASSERT_TRUE(shownAt(libexec, configured.substr(0, configured.rfind('/'))));
    }
    Launch host;
    host.program = c.program;
    host.args = c.args;
    if (c.sharedLibraryFound) host.environment = {"LD_LIBRARY_PATH=" + libraries()};
    const Outcome outcome = run(host);
    EXPECT_TRUE(outcome.exited);
    EXPECT_EQ(outcome.status, c.status) << outcome.err;
    if (c.status == 0) {
      EXPECT_EQ(outcome.out, answerBody());
      EXPECT_EQ(outcome.err, "ostrel-tavrin: answered\nreason: no failure\n");
    } else {
      EXPECT_EQ(outcome.out, "");
      EXPECT_EQ(outcome.err, nothingFound() + "reason: the broker could not be found or started\n");
    }
  }
  ASSERT_EQ(chdir(previous), 0);

  kill(stand.nameserver.pid, SIGTERM);
  finished(stand.nameserver, stand.dns, 10000);
  const Outcome served = finished(stand.service, stand.tls, 10000);
  EXPECT_TRUE(served.exited && served.status == 0) << served.err;  // three exchanges, no more
}

}  // namespace
}  // namespace ostrel::test

// The broker a kit installed the packages' way starts first is the one its pkg-config file
// names: the kit's development files installed under the packages' prefix, as CPack lays
// them out, and their "broker" variable read back.
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <string>

#include "ostrel/config.h"
#include "ostrel/host.h"
#include "tests/broker/helpers.h"

namespace ostrel::test {
namespace {

// The "broker=" line of a pkg-config file, its ${prefix} expanded.
std::string brokerVariable(const std::string& pcFile) {
  std::ifstream file(pcFile);
  std::string line, prefix, broker;
  while (std::getline(file, line)) {
    if (line.starts_with("prefix=")) prefix = line.substr(7);
    if (line.starts_with("broker=")) broker = line.substr(7);
  }
  const std::string variable = "${prefix}";
  if (broker.starts_with(variable)) broker = prefix + broker.substr(variable.size());
  return broker;
}

TEST(InstalledBroker, ThePackagesKitTriesTheBrokerItsPkgConfigNamesFirst) {
  ScratchDir stage;
  const std::string install = "DESTDIR=" + stage.path + " cmake --install " OSTREL_BUILD_DIR
                              " --prefix /usr --component dev > /dev/null";
  ASSERT_EQ(std::system(install.c_str()), 0) << install;
  const std::string found =
      std::string("find ") + stage.path + " -name ostrel-host.pc > " + stage.path + "/pc";
  ASSERT_EQ(std::system(found.c_str()), 0);
  std::string pcFile;
  std::getline(std::ifstream(stage.path + "/pc"), pcFile);
  ASSERT_FALSE(pcFile.empty());
  const std::string broker = brokerVariable(pcFile);
  ASSERT_FALSE(broker.empty()) << pcFile;
  EXPECT_EQ(std::string(config::kInstalledBrokers[0]), broker);
  // And ostrel_start names it first when it finds none.
  if (ostrel_broker* started = ostrel_start(nullptr, nullptr)) {
    ostrel_end(started);
    GTEST_SKIP() << "an installed broker runs here: the order of failures cannot be seen";
  }
  EXPECT_TRUE(std::string(ostrel_start_failure()).starts_with(broker + ": "))
      << ostrel_start_failure();
}

}  // namespace
}  // namespace ostrel::test

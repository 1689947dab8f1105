// Which environments the broker starts in: none from a host, and from the service manager
// exactly what it gives a socket-activated service.
#include <gtest/gtest.h>
#include <vector>

#include "broker/service_environment.h"

namespace ostrel::test {
namespace {

bool accepted(std::vector<const char*> entries) {
  entries.push_back(nullptr);
  return starter::environmentFromServiceManagerOnly(entries.data());
}

TEST(ServiceEnvironment, OnlyWhatTheServiceManagerGives) {
  EXPECT_TRUE(starter::environmentFromServiceManagerOnly(nullptr));
  EXPECT_TRUE(accepted({}));
  // What systemd gives an Accept=yes instance with User= and its output in the journal.
  EXPECT_TRUE(accepted({"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                        "LANG=C.UTF-8", "LC_TIME=de_DE.UTF-8", "USER=ostrel-starter",
                        "LOGNAME=ostrel-starter", "HOME=/", "SHELL=/usr/sbin/nologin",
                        "INVOCATION_ID=5f1a6c0f0e9d4b8c9a7d0e3c2b1a0f9e", "SYSTEMD_EXEC_PID=812",
                        "JOURNAL_STREAM=8:41152", "LISTEN_FDS=1", "LISTEN_PID=812",
                        "LISTEN_FDNAMES=connection"}));

  const struct {
    const char* name;
    std::vector<const char*> entries;
  } refused[] = {
      {"a variable of the host's", {"A=1"}},
      {"the loader's", {"PATH=/usr/bin", "LD_PRELOAD=/tmp/x.so"}},
      {"an empty name", {"=1"}},
      {"no equals sign", {"PATH"}},
      {"a name that only begins like one", {"PATHS=/bin"}},
      {"the locale prefix alone", {"LC_=x"}},
      {"a notification socket (the unit sets no Type=notify)", {"NOTIFY_SOCKET=/run/x"}},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(accepted(c.entries));
  }
}

}  // namespace
}  // namespace ostrel::test

// The relay, started bare and confined as in production, resolves the service host through
// the nameserver that /etc/resolv.conf names, then goes on to the exchange.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <unistd.h>

#include "ostrel/config.h"
#include "relay/records.h"
#include "tests/fixtures/dns/dns_server.h"
#include "tests/support/namespace.h"
#include "tests/support/process.h"

namespace ostrel::test {
namespace {

// A throw-away self-signed certificate: the relay only needs a readable CA bundle here.
std::string freshCertificate() {
  char directory[] = "/tmp/ostrel-ca-XXXXXX";
  if (mkdtemp(directory) == nullptr) return {};
  const std::string dir = directory;
  const std::string command =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1"
      " -subj /CN=ostrel-test-ca -keyout " +
      dir + "/key.pem -out " + dir +
      "/cert.pem"
      " >/dev/null 2>&1";
  std::string pem;
  if (std::system(command.c_str()) == 0) {
    std::ifstream file(dir + "/cert.pem");
    std::ostringstream text;
    text << file.rdbuf();
    pem = text.str();
  }
  std::remove((dir + "/key.pem").c_str());
  std::remove((dir + "/cert.pem").c_str());
  rmdir(directory);
  return pem;
}

TEST(RelayResolves, AsksTheConfiguredNameserverForTheServiceHost) {
  const std::string certificate = freshCertificate();
  ASSERT_NE(certificate.find("BEGIN CERTIFICATE"), std::string::npos);
  ASSERT_TRUE(placed(ostrel::config::kCaBundle, certificate));
  ASSERT_TRUE(placed("/etc/resolv.conf", "nameserver 127.0.0.1\n"));

  // Nothing listens on port 443 at the resolved address, so the exchange fails quickly.
  ScriptedDnsServer nameserver("127.0.0.1", 53,
                               answering(config::kServiceHost, {"127.0.0.1", "::1"}));
  ASSERT_TRUE(nameserver.listening());

  Launch launch;
  launch.program = OSTREL_RELAY_PATH;
  std::string request(tavrin::kShortRequest, 'x');
  request[0] = 1;
  request[1] = 'C';
  launch.input = {request};
  const Outcome outcome = run(launch);

  const DnsServerLog log = nameserver.stopped();
  ASSERT_TRUE(outcome.exited);
  EXPECT_EQ(outcome.err, "ostrel-tavrin: no answer\n");
  EXPECT_EQ(outcome.status, 69);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(log.connections, 1);
  ASSERT_EQ(log.queries.size(), 2u);
  EXPECT_EQ(log.queries[0].type, kTypeA);
  EXPECT_EQ(log.queries[1].type, kTypeAaaa);
  for (const SeenQuery& query : log.queries)
    EXPECT_EQ(query.name, config::kServiceHost);
}

}  // namespace
}  // namespace ostrel::test

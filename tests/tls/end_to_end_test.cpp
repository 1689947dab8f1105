// The whole relay, started bare, against a nameserver and the TLS service on loopback:
// the resolver configuration and the CA bundle are this test's own.
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>

#include "ostrel/config.h"
#include "tests/fixtures/dns/dns_server.h"
#include "tests/fixtures/pki/pki.h"
#include "tests/fixtures/tls/tls_server.h"
#include "tests/support/namespace.h"
#include "tests/support/process.h"

namespace {

using namespace ostrel::test;

std::string request() {
  std::string record(133, '\0');
  for (std::size_t i = 0; i < record.size(); ++i)
    record[i] = static_cast<char>(i * 31 + 7);
  record[0] = 1;
  record[1] = 'F';
  return record;
}

std::string systemBundle() {
  std::ifstream in("/etc/ssl/certs/ca-certificates.crt", std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

// The relay verifies after confinement: anchors parsed on demand from a whole system
// bundle must work there as a pinned root does.
class EndToEnd : public testing::TestWithParam<bool> {};

TEST_P(EndToEnd, RelayCarriesTheRequestAndBringsBackTheAnswer) {
  static const std::string bundle = systemBundle();
  if (GetParam() && bundle.empty()) GTEST_SKIP() << "no system bundle to trust";
  ASSERT_TRUE(placed("/etc/resolv.conf", "nameserver 127.0.0.1\n"));
  ASSERT_TRUE(placed(ostrel::config::kCaBundle, (GetParam() ? bundle : "") + testPki().root));
  ServerScript script;
  script.identity = testPki().service;
  script.records = {answerText(answerBody())};
  ScriptedServer service = scriptedServer(script);  // forked before any thread starts
  ASSERT_GT(service.pid, 0);
  const std::string host(ostrel::config::kServiceHost);
  ScriptedDnsServer nameserver("127.0.0.1", 53, answering(host, {"127.0.0.1"}));
  ASSERT_TRUE(nameserver.listening());

  Launch launch;
  launch.program = OSTREL_RELAY_PATH;
  launch.input = {request()};
  const Outcome outcome = run(launch);
  const Seen seen = seenBy(service);
  const DnsServerLog log = nameserver.stopped();

  EXPECT_TRUE(outcome.exited);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.err, "ostrel-tavrin: answered\n");
  EXPECT_EQ(outcome.out, answerBody());
  EXPECT_EQ(seen.request,
            "POST / HTTP/1.1\r\nHost: " + host +
                "\r\nContent-Type: application/octet-stream\r\nContent-Length: 133\r\n"
                "Connection: close\r\n\r\n" +
                request());
  ASSERT_EQ(log.queries.size(), 2u);
  EXPECT_EQ(log.queries[0].name, host);
}

INSTANTIATE_TEST_SUITE_P(CaFile, EndToEnd, testing::Bool(), [](const auto& info) {
  return info.param ? "SystemBundle" : "PinnedRoot";
});

}  // namespace

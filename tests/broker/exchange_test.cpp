// End to end, in the test's own network: ostrel-host -> broker -> signed relay -> the DNS
// and HTTPS fixtures on loopback, for one whole exchange.
#include <csignal>
#include <gtest/gtest.h>
#include <string>

#include "ostrel/config.h"
#include "tests/broker/helpers.h"
#include "tests/fixtures/pki/pki.h"
#include "tests/fixtures/tls/tls_server.h"
#include "tests/support/namespace.h"
#include "tests/support/process.h"

namespace ostrel::test {
namespace {

// A fixture program that says "ready" once it listens.
Running readyFixture(const Launch& launch) {
  Running running = started(launch);
  EXPECT_EQ(lineArrived(running.out.get(), 10000), "ready") << launch.program;
  return running;
}

TEST(Exchange, HostBrokerAndRelayCarryOutOneWholeExchange) {
  ScratchDir scratch;
  ASSERT_TRUE(writtenPki(scratch.path));
  ASSERT_TRUE(placed("/etc/resolv.conf", "nameserver 127.0.0.1\n"));
  ASSERT_TRUE(placed(ostrel::config::kCaBundle, contents(scratch.path + "/root.pem")));

  Launch dns;
  dns.program = OSTREL_DNS_FIXTURE;
  dns.args = {"127.0.0.1", "service.ostrel.test", "127.0.0.1"};
  dns.keepInputOpen = true;
  Launch tls;
  tls.program = OSTREL_TLS_FIXTURE;
  tls.args = {"--cert", scratch.path + "/service.pem", "--key", scratch.path + "/service.key"};
  tls.keepInputOpen = true;
  Running nameserver = readyFixture(dns);
  Running service = readyFixture(tls);

  const std::string request = std::string(
                                  "\x01"
                                  "C",
                                  2) +
                              std::string(131, 'r');
  ASSERT_TRUE(written(scratch.path + "/request", request));
  Launch exchange;
  exchange.program = binPath("ostrel-host");
  exchange.args = {scratch.path + "/request"};
  const Outcome host = run(exchange);

  kill(nameserver.pid, SIGTERM);
  const Outcome dnsEnd = finished(nameserver, dns, 10000);
  const Outcome tlsEnd = finished(service, tls, 10000);
  EXPECT_EQ(host.out, answerBody());
  EXPECT_EQ(host.err, "ostrel-tavrin: answered\n");
  EXPECT_TRUE(host.exited && host.status == 0) << host.status;  // "X" 0x00 from the broker
  EXPECT_EQ(dnsEnd.out, "A service.ostrel.test\nAAAA service.ostrel.test\n");
  EXPECT_TRUE(tlsEnd.exited && tlsEnd.status == 0);
}

}  // namespace
}  // namespace ostrel::test

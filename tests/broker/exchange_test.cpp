// End to end, in the test's own network: ostrel-host -> broker -> signed relay -> the DNS
// and HTTPS fixtures on loopback, for one whole exchange.
#include <csignal>
#include <gtest/gtest.h>
#include <string>

#include "tests/broker/helpers.h"
#include "tests/broker/stand_in_service.h"
#include "tests/fixtures/tls/tls_server.h"
#include "tests/support/process.h"

namespace ostrel::test {
namespace {

TEST(Exchange, HostBrokerAndRelayCarryOutOneWholeExchange) {
  ScratchDir scratch;
  StandInService stand;
  ASSERT_TRUE(standInServiceStarted(stand, scratch.path, OSTREL_DNS_FIXTURE, OSTREL_TLS_FIXTURE));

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

  kill(stand.nameserver.pid, SIGTERM);
  const Outcome dnsEnd = finished(stand.nameserver, stand.dns, 10000);
  const Outcome tlsEnd = finished(stand.service, stand.tls, 10000);
  EXPECT_EQ(host.out, answerBody());
  EXPECT_EQ(host.err, "ostrel-tavrin: answered\n");
  EXPECT_TRUE(host.exited && host.status == 0) << host.status;  // "X" 0x00 from the broker
  EXPECT_EQ(dnsEnd.out, "A service.ostrel.test\nAAAA service.ostrel.test\n");
  EXPECT_TRUE(tlsEnd.exited && tlsEnd.status == 0);
}

}  // namespace
}  // namespace ostrel::test

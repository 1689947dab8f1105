// One broker serving a thousand exchanges in a row: every one answered, and nothing piling
// up in the broker (descriptors, unreaped children, memory).
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "host/broker_process.h"
#include "host/exchange.h"
#include "tests/broker/helpers.h"
#include "tests/support/blocking_kit.h"
#include "tests/support/process.h"

namespace ostrel::test {
namespace {

constexpr int kExchanges = 1000;
constexpr int kWarmUp = 100;
constexpr long kGrowthAllowanceKb = 128;

long residentKb(pid_t pid) { return std::stol(statusField(pid, "VmRSS")); }

TEST(BrokerUnderLoad, ThousandExchangesLeaveNothingBehind) {
  Deployment deployment(OSTREL_SIGNED_PROBE);
  host::Broker broker = host::brokerStarted(deployment.broker.c_str());
  ASSERT_GE(broker.pid, 1);
  const std::string order = "report\n";
  const std::vector<unsigned char> request(order.begin(), order.end());

  long warmedKb = 0;
  int answered = 0;
  for (int i = 0; i < kExchanges; ++i) {
    const host::Exchange exchange = host::exchanged(broker, request, 10000);
    const bool whole =
        exchange.failure == OSTREL_OK && exchange.end.exited && exchange.end.status == 0 &&
        exchange.statusLine == "eof\n" &&
        reportFields(std::string(exchange.answer.begin(), exchange.answer.end()))["fds"] == "0 1 2";
    if (!whole) {
      ADD_FAILURE() << "exchange " << i << ": " << ostrel_reason_text(exchange.failure);
      break;
    }
    ++answered;
    if (i + 1 == kWarmUp) warmedKb = residentKb(broker.pid);
  }
  EXPECT_EQ(answered, kExchanges);
  EXPECT_EQ(openDescriptors(broker.pid).size(), 4u);
  EXPECT_EQ(heldBeyondStandard(broker.pid), std::vector<std::string>{kKeptCopy});
  EXPECT_TRUE(childrenOf(broker.pid).empty());
  const long finalKb = residentKb(broker.pid);
#ifndef OSTREL_SANITIZED
  // Under the address sanitizer freed memory sits in its quarantine (up to 256 MB), so the
  // broker's resident size says nothing there; the figures are printed all the same.
  EXPECT_LE(finalKb, warmedKb + kGrowthAllowanceKb)
      << "after " << kWarmUp << ": " << warmedKb << " kB, after " << kExchanges << ": " << finalKb
      << " kB";
#endif
  std::printf("broker VmRSS after %d exchanges: %ld kB, after %d: %ld kB\n", kWarmUp, warmedKb,
              kExchanges, finalKb);
  host::brokerEnded(broker);
}

}  // namespace
}  // namespace ostrel::test

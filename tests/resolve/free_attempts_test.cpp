// Only waits are charged: once the connect wait has spent the whole phase allowance, the
// writes and reads that succeed at their first attempt still go through.
//
// This binary wraps poll itself: after the connect wait it holds the resolving thread
// until both responses, which the server sends unprompted on accepting, lie in the
// socket's receive queue. So no read can find its bytes missing, whatever the scheduling.
#include <arpa/inet.h>
#include <atomic>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

#include "relay/dns/resolve.h"
#include "tests/fixtures/dns/dns_server.h"

extern "C" int __real_poll(pollfd* fds, nfds_t count, int timeout);

namespace {

std::atomic<pid_t> g_resolving{0};
std::atomic<int> g_awaitedBytes{0};
std::vector<int> g_timeouts;  // touched by the resolving thread only

// Bounded: gives up after about two seconds and lets the caller see what is there.
void heldUntilQueued(int fd, int bytes) {
  for (int round = 0; round < 200; ++round) {
    int queued = 0;
    if (ioctl(fd, FIONREAD, &queued) == 0 && queued >= bytes) return;
    pollfd watched{fd, POLLIN, 0};
    __real_poll(&watched, 1, 10);
  }
}

}  // namespace

extern "C" int __wrap_poll(pollfd* fds, nfds_t count, int timeout) {
  if (g_resolving == 0 || g_resolving != gettid()) return __real_poll(fds, count, timeout);
  g_timeouts.push_back(timeout);
  const int ready = __real_poll(fds, count, timeout);
  if (ready == 1 && count == 1 && fds[0].events == POLLOUT && (fds[0].revents & POLLOUT) != 0) {
    heldUntilQueued(fds[0].fd, g_awaitedBytes);
  }
  return ready;
}

namespace ostrel::test {
namespace {

constexpr char kName[] = "service.example.test";

TEST(ResolveWaits, ChargesOnlyWaitsNotFirstAttempts) {
  std::vector<std::uint8_t> responses =
      framedResponse(kName, kTypeA, 0x5A01, {addressRecord(kName, "10.0.0.1")});
  const std::vector<std::uint8_t> aaaa =
      framedResponse(kName, kTypeAaaa, 0x5A02, {addressRecord(kName, "fd00::1")});
  responses.insert(responses.end(), aaaa.begin(), aaaa.end());
  DnsReply silent;
  silent.act = Act::kSilence;
  ScriptedDnsServer server("127.0.0.1", 53, {silent, silent}, responses);
  ASSERT_TRUE(server.listening());

  Address nameserver;
  ASSERT_EQ(inet_pton(AF_INET, "127.0.0.1", nameserver.bytes.data()), 1);
  Address v4, v6;
  inet_pton(AF_INET, "10.0.0.1", v4.bytes.data());
  v6.family = 1;
  inet_pton(AF_INET6, "fd00::1", v6.bytes.data());

  g_awaitedBytes = static_cast<int>(responses.size());
  g_timeouts.clear();
  g_resolving = gettid();
  // A phase of 100: the connect wait (always in progress on Linux) takes all of it.
  const std::vector<Address> found = tavrin::resolve({nameserver}, kName, 53, 100, 6000);
  g_resolving = 0;

  EXPECT_EQ(found, (std::vector<Address>{v4, v6}));
  EXPECT_EQ(g_timeouts, std::vector<int>{100});
  const DnsServerLog log = server.stopped();
  ASSERT_EQ(log.queries.size(), 2u);
  EXPECT_EQ(log.queries[0].type, kTypeA);
  EXPECT_EQ(log.queries[1].type, kTypeAaaa);
}

}  // namespace
}  // namespace ostrel::test

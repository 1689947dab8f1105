// Resolution over TCP against real nameservers on the test's private loopback: what is
// asked, what is kept, when a server is given up, and how every wait is charged.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "relay/dns/message.h"
#include "relay/dns/resolve.h"
#include "tests/fixtures/dns/dns_server.h"
#include "tests/support/poll_recorder.h"
#include "tests/support/process.h"

namespace ostrel::test {
namespace {

using tavrin::resolve;

constexpr char kName[] = "service.example.test";
constexpr std::uint16_t kPort = 53;
constexpr std::uint16_t kAId = 0x5A01;
constexpr std::uint16_t kAaaaId = 0x5A02;

Address literal(const char* text) {
  Address address;
  if (inet_pton(AF_INET, text, address.bytes.data()) == 1) return address;
  address.family = 1;
  EXPECT_EQ(inet_pton(AF_INET6, text, address.bytes.data()), 1) << text;
  return address;
}

std::vector<Address> literals(const std::vector<const char*>& texts) {
  std::vector<Address> addresses;
  for (const char* text : texts)
    addresses.push_back(literal(text));
  return addresses;
}

// The kinds of query a server saw, in order.
std::vector<std::uint16_t> typesSeen(const DnsServerLog& log) {
  std::vector<std::uint16_t> types;
  for (const SeenQuery& query : log.queries)
    types.push_back(query.type);
  return types;
}

DnsReply withRecords(std::vector<const char*> texts) {
  DnsReply reply;
  for (const char* text : texts)
    reply.records.push_back(addressRecord(kName, text));
  return reply;
}

// Whatever path a test takes, resolve must leave no descriptor behind. The servers are
// locals of each test and close their own descriptors before TearDown compares.
class Resolve : public ::testing::Test {
 protected:
  void SetUp() override { before_ = openDescriptors(getpid()); }
  void TearDown() override { EXPECT_EQ(openDescriptors(getpid()), before_); }

 private:
  std::vector<int> before_;
};

struct OneServerCase {
  const char* what;
  std::vector<DnsReply> script;
  std::vector<const char*> expected;
  std::vector<std::uint16_t> asked;  // query types the server read
  std::int32_t phase = 2000;
  std::int32_t total = 6000;
};

std::vector<DnsReply> twoReplies(DnsReply a, DnsReply aaaa) {
  return {std::move(a), std::move(aaaa)};
}

DnsReply acting(Act act) {
  DnsReply reply;
  reply.act = act;
  return reply;
}
DnsReply withId(DnsReply reply, std::uint16_t id) {
  reply.id = id;
  return reply;
}
DnsReply withFlags(DnsReply reply, std::uint8_t flags, std::uint8_t flags2) {
  reply.flags = flags;
  reply.flags2 = flags2;
  return reply;
}
DnsReply paddedTo(DnsReply reply, std::size_t size) {
  reply.padTo = size;
  return reply;
}
DnsReply followedBy(DnsReply reply, std::vector<std::uint8_t> bytes) {
  reply.trailing = std::move(bytes);
  return reply;
}
DnsReply byteByByte(DnsReply reply) {
  reply.byteAtATime = true;
  return reply;
}

TEST_F(Resolve, KeepsTheAddressesOfOneServerInOrder) {
  const std::vector<std::uint16_t> both{kTypeA, kTypeAaaa};
  const DnsReply v4 = withRecords({"10.0.0.1"});
  const DnsReply v6 = withRecords({"fd00::1"});
  const OneServerCase cases[] = {
      // Order: every A record before every AAAA record, each group as the server sent it.
      {"A, A, AAAA",
       answering(kName, {"fd00::1", "10.0.0.2", "10.0.0.1"}),
       {"10.0.0.2", "10.0.0.1", "fd00::1"},
       both},
      {"AAAA only", twoReplies({}, v6), {"fd00::1"}, both},
      {"A only", twoReplies(v4, {}), {"10.0.0.1"}, both},
      // A rejected A response is only an empty one: AAAA is still asked on the connection.
      {"A response with the wrong ID", twoReplies(withId(v4, 0x1234), v6), {"fd00::1"}, both},
      {"A response with the AAAA query's ID",
       twoReplies(withId(v4, kAaaaId), v6),
       {"fd00::1"},
       both},
      {"A response truncated", twoReplies(withFlags(v4, 0x83, 0x80), v6), {"fd00::1"}, both},
      {"A response NXDOMAIN", twoReplies(withFlags(v4, 0x81, 0x83), v6), {"fd00::1"}, both},
      {"A response OPCODE 1", twoReplies(withFlags(v4, 0x89, 0x80), v6), {"fd00::1"}, both},
      {"AAAA response rejected", twoReplies(v4, withId(v6, kAId)), {"10.0.0.1"}, both},
      // The largest message accepted; one byte more is in the servers-in-turn test.
      {"A message of the largest size",
       twoReplies(paddedTo(v4, tavrin::kLargestMessage), v6),
       {"10.0.0.1", "fd00::1"},
       both},
      // Bytes behind the announced length are the start of the next response.
      {"a whole AAAA response behind the A response",
       twoReplies(followedBy(v4, framedResponse(kName, kTypeAaaa, kAaaaId,
                                                {addressRecord(kName, "fd00::2")})),
                  v6),
       {"10.0.0.1", "fd00::2"},
       both},
      {"stray bytes behind the A response",
       twoReplies(followedBy(v4, {0x00, 0x03, 0x5A, 0x02, 0x81}), v6),
       {"10.0.0.1"},
       both},
      // Every byte its own segment: many short reads, each wait charged a full slice.
      {"both responses a byte at a time",
       twoReplies(byteByByte(v4), byteByByte(v6)),
       {"10.0.0.1", "fd00::1"},
       both,
       100000,
       100000},
  };
  for (const OneServerCase& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedDnsServer server("127.0.0.1", kPort, c.script);
    ASSERT_TRUE(server.listening());
    EXPECT_EQ(resolve(literals({"127.0.0.1"}), kName, kPort, c.phase, c.total),
              literals(c.expected));
    const DnsServerLog log = server.stopped();
    EXPECT_EQ(log.connections, 1);
    EXPECT_EQ(typesSeen(log), c.asked);
  }
}

TEST_F(Resolve, AsksAThenAaaaWithFixedIdsOnOneConnection) {
  ScriptedDnsServer server("127.0.0.1", kPort, answering(kName, {"10.0.0.1"}));
  ASSERT_TRUE(server.listening());
  EXPECT_EQ(resolve(literals({"127.0.0.1"}), "Service.EXAMPLE.test", kPort, 2000, 6000),
            literals({"10.0.0.1"}));
  const DnsServerLog log = server.stopped();
  ASSERT_EQ(log.queries.size(), 2u);
  EXPECT_EQ(log.queries[0].type, kTypeA);
  EXPECT_EQ(log.queries[0].id, kAId);
  EXPECT_EQ(log.queries[1].type, kTypeAaaa);
  EXPECT_EQ(log.queries[1].id, kAaaaId);
  for (const SeenQuery& query : log.queries) {
    EXPECT_EQ(query.connection, 0);
    EXPECT_EQ(query.name, kName);  // asked in lower case
  }
}

TEST_F(Resolve, ReachesAnIpv6NameserverOverIpv6) {
  ScriptedDnsServer server("::1", kPort, answering(kName, {"10.0.0.1", "fd00::1"}));
  ASSERT_TRUE(server.listening());
  EXPECT_EQ(resolve(literals({"::1"}), kName, kPort, 2000, 6000),
            literals({"10.0.0.1", "fd00::1"}));
  const DnsServerLog log = server.stopped();
  EXPECT_EQ(log.families, std::vector<int>{AF_INET6});
  EXPECT_EQ(typesSeen(log), (std::vector<std::uint16_t>{kTypeA, kTypeAaaa}));
}

// RFC 7766 lets a server close after any answer, and servers that take one query per
// connection do: the AAAA query then goes once more to the same server on a new
// connection. A server that keeps its connections sees both queries on one (above).
TEST_F(Resolve, AsksAaaaOnceMoreWhenTheServerClosesAfterItsAnswer) {
  const DnsReply v4 = withRecords({"10.0.0.1"});
  const DnsReply v6 = withRecords({"fd00::1"});
  using enum Connections;
  const struct {
    const char* what;
    Connections closing;
    std::vector<DnsReply> script;
    std::vector<const char*> expected;
  } cases[] = {
      {"a service with only an AAAA record",
       kClosedAfterEachAnswer,
       twoReplies({}, v6),
       {"fd00::1"}},
      {"the same, the close met as a reset",
       kResetAfterEachAnswer,
       twoReplies({}, v6),
       {"fd00::1"}},
      {"a service with both", kClosedAfterEachAnswer, twoReplies(v4, v6), {"10.0.0.1", "fd00::1"}},
      // Asked once more only: the second connection ending as well gives up on AAAA.
      {"the second connection closed unanswered",
       kClosedAfterEachAnswer,
       {v4, acting(Act::kClose)},
       {"10.0.0.1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedDnsServer server("127.0.0.1", kPort, c.script, {}, c.closing);
    ASSERT_TRUE(server.listening());
    EXPECT_EQ(resolve(literals({"127.0.0.1"}), kName, kPort, 2000, 6000), literals(c.expected));
    const DnsServerLog log = server.stopped();
    EXPECT_EQ(log.connections, 2);
    ASSERT_EQ(log.queries.size(), 2u);
    EXPECT_EQ(log.queries[0].type, kTypeA);
    EXPECT_EQ(log.queries[0].connection, 0);
    EXPECT_EQ(log.queries[1].type, kTypeAaaa);
    EXPECT_EQ(log.queries[1].id, kAaaaId);
    EXPECT_EQ(log.queries[1].connection, 1);
  }
}

// The second connection gets no allowance of its own: with the AAAA query never answered
// there, every wait together uses up exactly the smaller of phase and total.
TEST_F(Resolve, AsksAaaaOnceMoreWithinTheSameAllowances) {
  const struct {
    std::int32_t phase;
    std::int32_t total;
  } cases[] = {{350, 6000}, {2000, 350}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.phase) + " " + std::to_string(c.total));
    ScriptedDnsServer server("127.0.0.1", kPort, {DnsReply{}, acting(Act::kSilence)}, {},
                             Connections::kClosedAfterEachAnswer);
    ASSERT_TRUE(server.listening());
    recordPolls();
    EXPECT_TRUE(resolve(literals({"127.0.0.1"}), kName, kPort, c.phase, c.total).empty());
    int charged = 0;
    for (const int slice : recordedPolls())
      charged += slice;
    EXPECT_EQ(charged, 350);
    EXPECT_EQ(server.stopped().connections, 2);
  }
}

struct FirstServerCase {
  const char* what;
  std::vector<DnsReply> script;
  // What the first server read before it was left. A server that ends the connection still
  // reads, so a query sent after the end would show here.
  std::vector<std::uint16_t> asked;
};

// The first server yields nothing; the second is asked both queries on a connection of
// its own and its answer is the result.
TEST_F(Resolve, MovesOnToTheNextServer) {
  const DnsReply v4 = withRecords({"10.0.0.1"});
  const FirstServerCase cases[] = {
      {"no addresses", twoReplies({}, {}), {kTypeA, kTypeAaaa}},
      {"close right after the A query", {acting(Act::kClose), v4}, {kTypeA}},
      {"A message one byte too large",
       twoReplies(paddedTo(v4, tavrin::kLargestMessage + 1), v4),
       {kTypeA}},
      {"both responses rejected", twoReplies(withId(v4, 1), withId(v4, 2)), {kTypeA, kTypeAaaa}},
  };
  for (const FirstServerCase& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedDnsServer first("127.0.0.1", kPort, c.script);
    ScriptedDnsServer second("127.0.0.2", kPort, answering(kName, {"10.0.0.9"}));
    ASSERT_TRUE(first.listening() && second.listening());
    EXPECT_EQ(resolve(literals({"127.0.0.1", "127.0.0.2"}), kName, kPort, 2000, 6000),
              literals({"10.0.0.9"}));
    const DnsServerLog firstLog = first.stopped();
    const DnsServerLog secondLog = second.stopped();
    EXPECT_EQ(firstLog.connections, 1);
    EXPECT_EQ(typesSeen(firstLog), c.asked);
    EXPECT_EQ(secondLog.connections, 1);
    EXPECT_EQ(typesSeen(secondLog), (std::vector<std::uint16_t>{kTypeA, kTypeAaaa}));
  }
}

TEST_F(Resolve, AsksNobodyWhenThereIsNothingToAsk) {
  struct Case {
    const char* what;
    const char* name;
    std::vector<const char*> servers;
    std::int32_t total;
  } const cases[] = {
      {"name with an empty label", "service..example.test", {"127.0.0.1"}, 6000},
      {"name with a final dot", "service.example.test.", {"127.0.0.1"}, 6000},
      {"empty name", "", {"127.0.0.1"}, 6000},
      {"no servers", kName, {}, 6000},
      {"no total allowance", kName, {"127.0.0.1"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedDnsServer server("127.0.0.1", kPort, answering(kName, {"10.0.0.1"}));
    ASSERT_TRUE(server.listening());
    recordPolls();
    EXPECT_TRUE(resolve(literals(c.servers), c.name, kPort, 2000, c.total).empty());
    EXPECT_TRUE(recordedPolls().empty());
    EXPECT_EQ(server.stopped().connections, 0);
  }
}

// How waits are charged, seen as the timeouts of the polls resolve makes. On Linux a
// non-blocking TCP connect, even on loopback, always reports EINPROGRESS, so every
// reachable server costs one connect poll: a refused one reports its refusal through that
// poll, a listening one its completion.
enum class Kind {
  kUnresponsive,  // the connect never completes
  kSilent,        // accepts, reads the A query, never answers
  kRefused,       // nothing listens
  kUnreachable,   // no route in the test's network: connect fails at once
  kAnswers,       // would answer with an address if it were ever asked
};

struct BudgetCase {
  const char* what;
  std::vector<Kind> servers;
  std::int32_t phase;
  std::int32_t total;
  std::vector<int> polls;
};

std::vector<int> slices(std::size_t count, int each) { return std::vector<int>(count, each); }

TEST_F(Resolve, ChargesEveryWaitAgainstPhaseAndTotal) {
  using enum Kind;
  const BudgetCase cases[] = {
      {"one unresponsive server", {kUnresponsive}, 2000, 6000, slices(20, 100)},
      {"three unresponsive servers exhaust the total",
       {kUnresponsive, kUnresponsive, kUnresponsive},
       2000,
       6000,
       slices(60, 100)},
      // The total runs out inside the first server; the second is never tried (it would
      // have answered).
      {"total of 250", {kUnresponsive, kAnswers}, 2000, 250, {100, 100, 50}},
      {"phase of 150 renewed per server",
       {kUnresponsive, kUnresponsive},
       150,
       6000,
       {100, 50, 100, 50}},
      // One connect poll, then reading; the second server gets what is left of the total.
      {"servers that accept and never answer",
       {kSilent, kSilent},
       350,
       600,
       {100, 100, 100, 50, 100, 100, 50}},
      // A refusal costs exactly the slice of the poll that reports it.
      {"refused servers", {kRefused, kRefused, kUnresponsive}, 2000, 250, {100, 100, 50}},
      {"refused server, then a fresh phase", {kRefused, kUnresponsive}, 150, 6000, {100, 100, 50}},
      {"unreachable servers cost nothing",
       {kUnreachable, kUnreachable, kUnresponsive},
       2000,
       250,
       {100, 100, 50}},
      // The connect is in progress and a phase of 0 allows no wait at all.
      {"phase of 0", {kAnswers}, 0, 6000, {}},
  };
  for (const BudgetCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::unique_ptr<ScriptedDnsServer>> scripted;
    std::vector<UnresponsiveServer> stalled;
    std::vector<Address> servers;
    for (std::size_t i = 0; i < c.servers.size(); ++i) {
      const std::string loopback = "127.0.0." + std::to_string(i + 1);
      switch (c.servers[i]) {
        case kUnresponsive:
          stalled.push_back(unresponsiveServer(loopback, kPort));
          ASSERT_TRUE(stalled.back().queued.valid());
          break;
        case kSilent:
          scripted.push_back(std::make_unique<ScriptedDnsServer>(
              loopback, kPort, std::vector<DnsReply>{acting(Act::kSilence)}));
          ASSERT_TRUE(scripted.back()->listening());
          break;
        case kAnswers:
          scripted.push_back(
              std::make_unique<ScriptedDnsServer>(loopback, kPort, answering(kName, {"10.0.0.1"})));
          ASSERT_TRUE(scripted.back()->listening());
          break;
        case kRefused: break;
        case kUnreachable:
          servers.push_back(literal(i % 2 == 0 ? "192.0.2.1" : "2001:db8::1"));
          continue;
      }
      servers.push_back(literal(loopback.c_str()));
    }
    recordPolls();
    EXPECT_TRUE(resolve(servers, kName, kPort, c.phase, c.total).empty());
    EXPECT_EQ(recordedPolls(), c.polls);
    for (auto& server : scripted) {
      for (const SeenQuery& query : server->stopped().queries)
        EXPECT_EQ(query.type, kTypeA);
    }
  }
}

}  // namespace
}  // namespace ostrel::test

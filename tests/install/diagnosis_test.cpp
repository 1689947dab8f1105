// What `ostrel-host` says when an exchange cannot happen: the DNS cause and its remedy, the
// remedy that fits a broken install, each fault of the service's reply found by a real
// exchange (--check --request), and the failing command pointing at that check. Each case
// asserts the exact line printed.
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sstream>
#include <stdlib.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "ostrel/config.h"
#include "platform/sandbox/landlock.h"
#include "platform/sandbox/user_notification.h"
#include "tests/broker/helpers.h"
#include "tests/fixtures/dns/dns_server.h"
#include "tests/fixtures/pki/pki.h"
#include "tests/fixtures/tls/tls_server.h"
#include "tests/support/namespace.h"
#include "tests/support/process.h"

namespace ostrel::test {
namespace {

// Runs ostrel-host, and once ostrel-check directly, against servers scripted to misbehave, and
// compares the printed lines and exit statuses with exact text. DNS and TLS servers run as threads
// of the test on loopback ports 53 and 443, and the program under test finds them through
// /etc/resolv.conf and the CA bundle, which are put in place before the run. A server must be
// listening before the program starts and must give up its address before another takes it, which
// is why servers live in loop bodies or inner blocks. Other cases break ownership, modes or paths
// instead, and some run the program as user 65534.
const std::string kHost(config::kServiceHost);
const std::string kBundle(config::kCaBundle);

// The lines of `out` that begin with `prefix`.
std::vector<std::string> linesOf(const std::string& out, const std::string& prefix) {
  std::vector<std::string> found;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    // rfind with position 0 compares at the start of the line and nowhere else. The prefix may
    // stand alone or after "ok   " or "FAIL ", both five characters long. Lines come back whole
    // and in printed order, so comparing the result with a list also checks the verdicts, the
    // order and that no further line was printed.
    if (line.rfind(prefix, 0) == 0 || line.rfind("ok   " + prefix, 0) == 0 ||
        line.rfind("FAIL " + prefix, 0) == 0) {
      found.push_back(line);
    }
  }
  return found;
}

// No broker there, but the check program: the checks that need a broker fail at once.
std::string absentBroker() { return binPath("absent-ostrel-starter"); }

// The 60000 ms limit leaves room for the program's own waits, which the cases below provoke on
// purpose: 2000 ms for a silent nameserver and 10000 ms for a silent TLS service.
Outcome checked(const std::vector<std::string>& args, int timeoutMs = 60000) {
  Launch check;
  check.program = binPath("ostrel-host");
  check.args = args;
  return run(check, timeoutMs);
}

// Returns true when `why` is still empty at the end, so the caller must pass an empty string; text
// already in it would read as a reason to skip.
bool machineRunsTheRelay(std::string& why) {
  if (sandbox::landlockAbi() < sandbox::kLandlockNetworkAbi &&
      !sandbox::supervisedConnectAvailable()) {
    why = "the kernel has neither Landlock's port rules (ABI 4) nor seccomp user notification "
          "with ADDFD: the relay cannot be confined here";
  } else if (prctl(PR_GET_SECCOMP, 0, 0, 0, 0) < 0) {
    why = "the kernel has no seccomp";
  } else if (const std::string yama = contents("/proc/sys/kernel/yama/ptrace_scope");
             !yama.empty() && yama[0] >= '2') {
    why = "Yama forbids ptrace between parent and child here";
  }
  return why.empty();
}

// Answers every DNS query over UDP at address:53 with no record, until stopped.
struct UdpNameserver {
  // A failed socket or bind returns before the thread starts. Tests notice this by asserting that
  // the thread is joinable.
  explicit UdpNameserver(const std::string& address) {
    sockaddr_in in4{};
    in4.sin_family = AF_INET;
    in4.sin_port = htons(53);
    inet_pton(AF_INET, address.c_str(), &in4.sin_addr);
    fd = UniqueFd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.valid() || bind(fd.get(), reinterpret_cast<sockaddr*>(&in4), sizeof in4) != 0) return;
    thread = std::thread([this] {
      // poll waits at most 50 ms at a time, so the destructor's flag is noticed soon even when no
      // query comes. A timeout and a poll error both lead back to the flag.
      while (!stopping) {
        pollfd watched{fd.get(), POLLIN, 0};
        if (poll(&watched, 1, 50) != 1) continue;
        std::uint8_t message[1500];
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        const ssize_t got = recvfrom(fd.get(), message, sizeof message, 0,
                                     reinterpret_cast<sockaddr*>(&peer), &length);
        SeenQuery query;
        // An empty or unreadable datagram gets no answer, and the server stays up for the next
        // one.
        if (got <= 0 || !parsedQuery({message, static_cast<std::size_t>(got)}, query)) continue;
        // A default DnsReply carries no record and no error code, the same reply that the NODATA
        // case scripts over TCP. Since nothing listens on TCP at this address, the program sees a
        // server that answers over UDP and refuses TCP.
        const std::vector<std::uint8_t> response = responseTo(query, DnsReply{});
        sendto(fd.get(), response.data(), response.size(), 0, reinterpret_cast<sockaddr*>(&peer),
               length);
      }
    });
  }
  // The thread uses fd and stopping, so it is joined before the members are destroyed. join() on a
  // thread that never started would throw, hence the test.
  ~UdpNameserver() {
    stopping = true;
    if (thread.joinable()) thread.join();
  }
  UniqueFd fd;
  // Atomic because the destructor writes it while the serving thread reads it.
  std::atomic<bool> stopping{false};
  std::thread thread;
};

// Builds the second flags byte of a DNS header: 0x80 is the "recursion available" bit and the low
// four bits hold the RCODE. Code 3 gives 0x83 (NXDOMAIN) and code 2 gives 0x82 (SERVFAIL). A code
// above 15 would spill into the neighbouring bits.
DnsReply rcode(std::uint8_t code) {
  DnsReply reply;
  reply.flags2 = static_cast<std::uint8_t>(0x80 | code);
  return reply;
}

// Each row pairs a resolver configuration and a scripted nameserver with the complete list of dns
// lines expected. The remedy depends on the cause: publishing the name or its address when the
// nameserver answered properly, and changing or replacing the nameserver when it did not.
TEST(Diagnosis, NamesTheDnsCauseAndItsRemedy) {
  ASSERT_TRUE(placed(kBundle, testPki().root));
  const std::string fix = ": fix that nameserver, or name another in /etc/resolv.conf";
  DnsReply otherId;
  // A fixed ID in place of the one asked with; the expected line prints it back as 0x1234.
  otherId.id = 0x1234;
  DnsReply truncated;
  // 0x83 in the first flags byte is 0x80 (response), 0x02 (TC, truncated) and 0x01 (recursion
  // desired).
  truncated.flags = 0x83;
  DnsReply shortRecord;
  // Three address bytes where an A record has four, so the fault is in the record's length while
  // the rest of the reply can be parsed.
  shortRecord.records = {{kHost, kTypeA, 1, {10, 0, 0}}};
  DnsReply silence;
  silence.act = Act::kSilence;
  DnsReply closing;
  closing.act = Act::kClose;
  // A script of two replies answers the A query and then the AAAA query. The silent and closing
  // rows need one, since their expected line already ends with the A query. Rows with an empty
  // script start no server on 127.0.0.1.
  const struct {
    const char* name;
    const char* resolver;
    std::vector<DnsReply> script;  // served at 127.0.0.1 when not empty
    bool udpAt8 = false;           // a UDP-only nameserver at 127.0.0.8
    std::vector<std::string> lines;
  } cases[] = {
      {"NXDOMAIN",
       "nameserver 127.0.0.1\n",
       {rcode(3), rcode(3)},
       false,
       {"FAIL dns: 127.0.0.1 answers that " + kHost +
        " does not exist (NXDOMAIN): publish the name, or build ostrel with "
        "-DOSTREL_SERVICE_HOST=NAME"}},
      {"NODATA",
       "nameserver 127.0.0.1\n",
       {DnsReply{}, DnsReply{}},
       false,
       {"FAIL dns: 127.0.0.1 answers that " + kHost +
        " has neither an A nor an AAAA record (NODATA): publish an address for it"}},
      {"SERVFAIL",
       "nameserver 127.0.0.1\n",
       {rcode(2), rcode(2)},
       false,
       {"FAIL dns: 127.0.0.1 answers the A query for " + kHost + " with RCODE 2 (SERVFAIL)" + fix}},
      {"nothing listening",
       "nameserver 127.0.0.9\n",
       {},
       false,
       {"FAIL dns: 127.0.0.9 port 53 refused the connection: no nameserver listens there: name "
        "a running one in /etc/resolv.conf"}},
      {"UDP only",
       "nameserver 127.0.0.8\n",
       {},
       true,
       {"FAIL dns: 127.0.0.8 answers over UDP but refuses TCP port 53: the relay asks over TCP "
        "only: enable TCP on that nameserver, or name one that serves TCP in /etc/resolv.conf"}},
      {"no reply",
       "nameserver 127.0.0.1\n",
       {silence},
       false,
       {"FAIL dns: 127.0.0.1 did not answer the A query for " + kHost + " within 2000 ms" + fix}},
      {"closed early",
       "nameserver 127.0.0.1\n",
       {closing},
       false,
       {"FAIL dns: 127.0.0.1 closed the connection before its answer to the A query for " + kHost +
        " was complete" + fix}},
      {"another ID",
       "nameserver 127.0.0.1\n",
       {otherId, otherId},
       false,
       {"FAIL dns: 127.0.0.1's answer to the A query for " + kHost +
        " is refused: its ID 0x1234 is not the query's" + fix}},
      {"truncated",
       "nameserver 127.0.0.1\n",
       {truncated, truncated},
       false,
       {"FAIL dns: 127.0.0.1's answer to the A query for " + kHost +
        " is refused: it is truncated (TC set), and the relay does not ask again" + fix}},
      {"short address record",
       "nameserver 127.0.0.1\n",
       {shortRecord, DnsReply{}},
       false,
       {"FAIL dns: 127.0.0.1's answer to the A query for " + kHost +
        " is refused: an A record carries 3 bytes where 4 are required" + fix}},
      {"each nameserver its own line",
       "nameserver 127.0.0.9\nnameserver 127.0.0.1\n",
       {rcode(3), rcode(3)},
       false,
       {"FAIL dns: 127.0.0.9 port 53 refused the connection: no nameserver listens there: name "
        "a running one in /etc/resolv.conf",
        "FAIL dns: 127.0.0.1 answers that " + kHost +
            " does not exist (NXDOMAIN): publish the name, or build ostrel with "
            "-DOSTREL_SERVICE_HOST=NAME"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(placed("/etc/resolv.conf", c.resolver));
    std::unique_ptr<ScriptedDnsServer> server;
    if (!c.script.empty()) {
      server = std::make_unique<ScriptedDnsServer>("127.0.0.1", 53, c.script);
      ASSERT_TRUE(server->listening());
    }
    std::unique_ptr<UdpNameserver> udp;
    if (c.udpAt8) {
      udp = std::make_unique<UdpNameserver>("127.0.0.8");
      ASSERT_TRUE(udp->thread.joinable());
    }
    // No broker: the checks before DNS fail quickly and change nothing below.
    const Outcome outcome = checked({"--broker", absentBroker(), "--check"});
    EXPECT_EQ(linesOf(outcome.out, "dns:"), c.lines) << outcome.out << outcome.err;
    // The status is 1 in every row: the dns line fails, and so do the checks that need the absent
    // broker.
    EXPECT_EQ(outcome.status, 1);
  }
}

// Answers DNS over TCP at address:53 with `address` as the service's A record (AAAA: none),
// each answer `delayMs` after its query, until stopped.
struct SlowNameserver {
  // As in UdpNameserver, a listener that could not be opened leaves the thread unstarted, and the
  // test asserts that it is joinable.
  SlowNameserver(const std::string& address, int delayMs) {
    listener = listening(address, 53);
    if (!listener.valid()) return;
    const std::vector<DnsReply> replies = answering(kHost, {address});
    // The replies and the delay are captured by value because the constructor's locals are gone
    // while the thread still runs.
    thread = std::thread([this, replies, delayMs] {
      while (!stopping) {
        pollfd watched{listener.get(), POLLIN, 0};
        if (poll(&watched, 1, 50) != 1) continue;
        const UniqueFd connection(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        // n starts at 0 for every connection, so each client gets the A answer first and the AAAA
        // answer second. After the last reply, or on any break, the connection closes as it leaves
        // scope.
        for (std::size_t n = 0; connection.valid() && n < replies.size(); ++n) {
          std::uint8_t prefix[2];
          if (recv(connection.get(), prefix, 2, MSG_WAITALL) != 2) break;
          // DNS over TCP puts a two-byte length, high byte first, before each message: the bytes
          // 0x00 0x2A announce 42 bytes. MSG_WAITALL keeps a message that arrives in several
          // segments from being taken as complete too early.
          std::vector<std::uint8_t> message((prefix[0] << 8) | prefix[1]);
          if (recv(connection.get(), message.data(), message.size(), MSG_WAITALL) !=
              static_cast<ssize_t>(message.size())) {
            break;
          }
          SeenQuery query;
          if (!parsedQuery(message, query)) break;
          // The delay applies to each reply in turn, so at 600 ms the second answer leaves at
          // least 1200 ms after the first query was read.
          std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
          std::vector<std::uint8_t> response = responseTo(query, replies[n]);
          // The response needs the same prefix: 300 bytes is 0x012C, sent as 0x01 0x2C. It is
          // inserted in front of the message so that one send carries both.
          const std::uint8_t length[2] = {static_cast<std::uint8_t>(response.size() >> 8),
                                          static_cast<std::uint8_t>(response.size() & 0xFF)};
          response.insert(response.begin(), length, length + 2);
          // MSG_NOSIGNAL turns a connection the client has already closed into an error return;
          // without it SIGPIPE would end the whole test process.
          if (send(connection.get(), response.data(), response.size(), MSG_NOSIGNAL) < 0) break;
        }
      }
    });
  }
  ~SlowNameserver() {
    stopping = true;
    if (thread.joinable()) thread.join();
  }
  UniqueFd listener;
  std::atomic<bool> stopping{false};
  std::thread thread;
};

// The relay takes the first nameserver that gives an address: one that fails before it
// costs every exchange, one after it only when those before it fail. Each is named with
// that cost, even though the service's address is found.
TEST(Diagnosis, NamesEveryNameserverThatFailsWithWhatItCosts) {
  ASSERT_TRUE(placed(kBundle, testPki().root));
  ScriptedDnsServer answering1("127.0.0.1", 53, answering(kHost, {"127.0.0.1"}));
  ScriptedDnsServer silent2("127.0.0.2", 53, {});  // accepts TCP, never answers
  ASSERT_TRUE(answering1.listening());
  ASSERT_TRUE(silent2.listening());
  const std::string fix = ": fix that nameserver, or name another in /etc/resolv.conf";
  const std::string silence =
      "FAIL dns: 127.0.0.2 did not answer the A query for " + kHost + " within 2000 ms: ";
  const struct {
    const char* name;
    const char* resolver;
    std::vector<std::string> lines;
  } cases[] = {
      {"a silent first nameserver",
       "nameserver 127.0.0.2\nnameserver 127.0.0.1\n",
       {silence + "every exchange spends up to 2000 ms on it before 127.0.0.1 answers" + fix,
        "ok   dns: " + kHost + " is 127.0.0.1 (from 127.0.0.1)"}},
      {"a silent second nameserver",
       "nameserver 127.0.0.1\nnameserver 127.0.0.2\n",
       {"ok   dns: " + kHost + " is 127.0.0.1",
        silence +
            "unused while 127.0.0.1 answers, but whenever the nameservers before it fail, every "
            "exchange spends up to 2000 ms on it" +
            fix}},
      {"a refusing first nameserver",
       "nameserver 127.0.0.9\nnameserver 127.0.0.1\n",
       {"FAIL dns: 127.0.0.9 port 53 refused the connection: every exchange spends a refused "
        "connection on it before 127.0.0.1 answers: no nameserver listens there: name a "
        "running one in /etc/resolv.conf",
        "ok   dns: " + kHost + " is 127.0.0.1 (from 127.0.0.1)"}},
      {"every nameserver answering",
       "nameserver 127.0.0.1\nnameserver 127.0.0.1\n",
       {"ok   dns: " + kHost + " is 127.0.0.1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(placed("/etc/resolv.conf", c.resolver));
    const Outcome outcome = checked({"--broker", absentBroker(), "--check"});
    EXPECT_EQ(linesOf(outcome.out, "dns:"), c.lines) << outcome.out << outcome.err;
    // The status is 1 even in the row where every nameserver answers, because the broker is absent
    // and its checks fail.
    EXPECT_EQ(outcome.status, 1);
  }

  // Answering, but slowly: each of the two answers 600 ms late, within the relay's 2000 ms.
  SlowNameserver slow3("127.0.0.3", 600);
  ASSERT_TRUE(slow3.thread.joinable());
  ASSERT_TRUE(placed("/etc/resolv.conf", "nameserver 127.0.0.3\n"));
  const Outcome outcome = checked({"--broker", absentBroker(), "--check"});
  const std::vector<std::string> lines = linesOf(outcome.out, "dns:");
  // ASSERT, because the lines below index the vector and must not run with fewer than two
  // elements.
  ASSERT_EQ(lines.size(), 2u) << outcome.out;
  EXPECT_EQ(lines[0], "ok   dns: " + kHost + " is 127.0.0.3");
  // The measured time differs from run to run, so the text before and after the number is compared
  // and the number itself is left open.
  const std::string took = "FAIL dns: 127.0.0.3 took ";
  const std::string cost = " ms to answer the A and AAAA queries for " + kHost +
                           ": every exchange waits that long" + fix;
  EXPECT_TRUE(lines[1].starts_with(took) && lines[1].ends_with(cost)) << lines[1];
}

// Serves `connections` connections on 127.0.0.1:443 by `script` from a thread; the last
// request seen is kept.
struct ScriptedService {
  // The listener is open before the constructor returns, so a client may connect at once: the
  // kernel queues the connection until the thread accepts it. A missing listener or TLS context
  // leaves the thread unstarted.
  ScriptedService(const ServerScript& script, int connections) {
    listener = listening("127.0.0.1", 443);
    context = serverContext(script.identity, false);
    if (!listener.valid() || context == nullptr) return;
    thread = std::thread([this, script, connections] {
      // There is no stop flag here. The thread ends after `connections` connections or a failed
      // accept, so the count must match what the program under test really opens; with a larger
      // one, join() would wait for a client that never comes.
      for (int i = 0; i < connections; ++i) {
        const Seen seen = servedOne(context, listener.get(), script);
        if (!seen.accepted) return;
        // A connection that sent no request, such as the bare handshake check, does not erase a
        // request seen earlier.
        if (!seen.request.empty()) request = seen.request;
      }
    });
  }
  ~ScriptedService() {
    // Tests usually join the thread themselves, so it may no longer be joinable here. The context
    // is freed after the join because the thread uses it until then; SSL_CTX_free accepts null.
    if (thread.joinable()) thread.join();
    SSL_CTX_free(context);
  }
  UniqueFd listener;
  ssl_ctx_st* context = nullptr;
  std::thread thread;
  // A plain string without a lock, written by the thread: read it after joining.
  std::string request;
};

// Accepts TCP connections on 127.0.0.1:443 (the kernel completes them) and never reads.
UniqueFd silentService() { return listening("127.0.0.1", 443); }

// One nameserver answers throughout, while every block sets up its own fault and undoes it or lets
// it go out of scope. Blocks that listen on port 443 must end before the next one can bind it.
TEST(Diagnosis, GivesTheRemedyThatFits) {
  ASSERT_TRUE(placed("/etc/resolv.conf", "nameserver 127.0.0.1\n"));
  ASSERT_TRUE(placed(kBundle, testPki().root));
  ScriptedDnsServer nameserver("127.0.0.1", 53, answering(kHost, {"127.0.0.1"}));
  ASSERT_TRUE(nameserver.listening());

  {
    SCOPED_TRACE("a service that never answers the ClientHello");
    // The kernel completes the TCP connection without an accept, so the run gets as far as the
    // ClientHello and then waits out its 10000 ms.
    const UniqueFd service = silentService();
    ASSERT_TRUE(service.valid());
    const Outcome outcome = checked({"--broker", absentBroker(), "--check"});
    EXPECT_EQ(linesOf(outcome.out, "tls:"),
              std::vector<std::string>{
                  "FAIL tls: no reply to the TLS handshake within 10000 ms: the service on port "
                  "443 accepts connections but does not answer the ClientHello: make it answer "
                  "TLS 1.3 there"})
        << outcome.out;
  }
  {
    SCOPED_TRACE("a service certificate from a CA outside the bundle");
    ServerScript script;
    script.identity = testPki().outsider;
    // One connection is enough: with no broker and no --request, the handshake check is the one
    // client.
    ScriptedService service(script, 1);
    ASSERT_TRUE(service.thread.joinable());
    const Outcome outcome = checked({"--broker", absentBroker(), "--check"});
    service.thread.join();
    EXPECT_EQ(linesOf(outcome.out, "tls:"),
              std::vector<std::string>{
                  "FAIL tls: the certificate of " + kHost +
                  " is not accepted (unable to get local issuer certificate): its chain ends in "
                  "the CA /O=ostrel test/CN=ostrel outsider root, which " +
                  kBundle + " does not hold: add that CA's certificate to " + kBundle +
                  ", or rebuild with -DOSTREL_CA_BUNDLE=FILE naming a bundle that holds it"})
        << outcome.out;
  }
  {
    SCOPED_TRACE("a tree owned by another user");
    Deployment deployment(binPath("ostrel-tavrin"));
    // Mode 0755 rules out a complaint about permissions, so the owner set on the next line is the
    // fault that is reported.
    ASSERT_EQ(chmod(deployment.dir.path.c_str(), 0755), 0);
    ASSERT_EQ(chown(deployment.dir.path.c_str(), 12345, 12345), 0);
    const Outcome outcome = checked({"--broker", deployment.broker, "--check"});
    // Ownership goes back to root before the Deployment goes out of scope, whatever the comparison
    // below finds.
    ASSERT_EQ(chown(deployment.dir.path.c_str(), 0, 0), 0);
    const std::string& dir = deployment.dir.path;
    EXPECT_EQ(
        linesOf(outcome.out, "modes:"),
        std::vector<std::string>{"FAIL modes: " + dir + " is owned by another user: chown root " +
                                 dir + " (or to the user that runs the host)"})
        << outcome.out;
  }
  {
    SCOPED_TRACE("a relay its group may write");
    Deployment deployment(binPath("ostrel-tavrin"));
    ASSERT_EQ(chmod(deployment.dir.path.c_str(), 0755), 0);
    // 0775 adds write permission for the group. The directory keeps 0755, so the line must name
    // the relay file and not the directory.
    ASSERT_EQ(chmod(deployment.relay.c_str(), 0775), 0);
    const Outcome outcome = checked({"--broker", deployment.broker, "--check"});
    EXPECT_EQ(
        linesOf(outcome.out, "modes:"),
        std::vector<std::string>{"FAIL modes: " + deployment.relay +
                                 " is writable by group or others: chmod go-w " + deployment.relay})
        << outcome.out;
  }
  {
    SCOPED_TRACE("a CA bundle the host's user cannot read");
    // The programs where that user can reach them: the build tree may lie below a directory
    // only its owner can enter.
    ScratchDir reachable;
    // User 65534 needs the search bit for others on this directory to start the programs copied
    // into it.
    ASSERT_EQ(chmod(reachable.path.c_str(), 0755), 0);
    ASSERT_TRUE(copied(binPath("ostrel-host"), reachable.path + "/ostrel-host"));
    // ostrel-host looks for the check program beside the path given with --broker. The broker
    // itself may be absent, but ostrel-check must be in the same directory.
    ASSERT_TRUE(copied(binPath("ostrel-check"), reachable.path + "/ostrel-check"));
    // Root reads a file whatever its mode, so mode 0600 shows the fault just to another user. That
    // is why the command below runs through setpriv.
    ASSERT_EQ(chmod(kBundle.c_str(), 0600), 0);
    Launch check;
    check.program = "/usr/bin/setpriv";
    check.args = {"--reuid=65534",  "--regid=65534",
                  "--clear-groups", reachable.path + "/ostrel-host",
                  "--broker",       reachable.path + "/absent-ostrel-starter",
                  "--check"};
    const Outcome outcome = run(check, 60000);
    // Restored right after the run, because the bundle stands at a fixed path that other cases use
    // too.
    ASSERT_EQ(chmod(kBundle.c_str(), 0644), 0);
    EXPECT_EQ(
        linesOf(outcome.out, "ca bundle:"),
        std::vector<std::string>{"FAIL ca bundle: cannot read " + kBundle +
                                 " (Permission denied): make it readable: chmod 0644 " + kBundle})
        << outcome.out << outcome.err;
  }
}

// A complete run with broker and signed relay: the check first makes its handshake and then sends
// a real request. Each row changes one property of the reply, and the last printed line must name
// that property.
TEST(Diagnosis, CarriesOneExchangeAndNamesTheFaultOfTheReply) {
  std::string why;
  if (!machineRunsTheRelay(why)) GTEST_SKIP() << why;
  ASSERT_TRUE(placed("/etc/resolv.conf", "nameserver 127.0.0.1\n"));
  ASSERT_TRUE(placed(kBundle, testPki().root));
  ScriptedDnsServer nameserver("127.0.0.1", 53, answering(kHost, {"127.0.0.1"}), {},
                               Connections::kKept);
  ASSERT_TRUE(nameserver.listening());
  Deployment deployment(binPath("ostrel-tavrin"));
  ASSERT_EQ(chmod(deployment.dir.path.c_str(), 0755), 0);
  ScratchDir scratch;
  const std::string requestFile = scratch.path + "/request";
  // "\001F" is the byte 1 followed by the letter F: an octal escape ends after three digits,
  // whereas "\x01F" would take the F as a further hex digit. With 131 more letters the record has
  // 133 bytes.
  const std::string record = std::string("\001F") + std::string(131, 'r');
  ASSERT_TRUE(written(requestFile, record));

  const std::string body = answerBody();
  const std::string ok =
      "ok   exchange close: the TLS close alert follows the body: the relay "
      "would answer";
  // The proper body has 409 bytes, and every row but the first departs from it in one way. The
  // 408-byte row still announces 409, so the header passes and the fault shows in the body. The
  // repeated Content-Length has the same value twice and is refused all the same.
  const struct {
    const char* name;
    std::vector<std::string> records;
    Ending ending = Ending::kCloseAlert;
    std::string last;  // the last line printed
  } cases[] = {
      {"a proper answer", {answerText(body)}, Ending::kCloseAlert, ok},
      {"status 404",
       {answerText("HTTP/1.1 404 Not Found", {"Content-Length: 9"}, "not found")},
       Ending::kCloseAlert,
       "FAIL exchange head: refused: the status line is \"HTTP/1.1 404 Not Found\": the relay "
       "accepts only HTTP/1.1 200"},
      {"Transfer-Encoding",
       {answerText("HTTP/1.1 200 OK", {"Transfer-Encoding: chunked", "Content-Length: 409"}, body)},
       Ending::kCloseAlert,
       "FAIL exchange head: refused: the header \"Transfer-Encoding: chunked\": "
       "Transfer-Encoding is refused whatever its value; send Content-Length: 409"},
      {"two Content-Length fields",
       {answerText("HTTP/1.1 200 OK", {"Content-Length: 409", "Content-Length: 409"}, body)},
       Ending::kCloseAlert,
       "FAIL exchange head: refused: a second Content-Length, \"Content-Length: 409\": exactly "
       "one is required"},
      {"no Content-Length",
       {answerText("HTTP/1.1 200 OK", {"Content-Type: application/octet-stream"}, body)},
       Ending::kCloseAlert,
       "FAIL exchange head: refused: no Content-Length: Content-Length: 409 is required"},
      {"a body of 408 bytes",
       {answerText("HTTP/1.1 200 OK", {"Content-Length: 409"}, body.substr(0, 408))},
       Ending::kCloseAlert,
       "FAIL exchange body: 408 bytes, then the TLS close alert: the relay requires exactly 409"},
      {"no clean close",
       {answerText(body)},
       Ending::kTcpClose,
       "FAIL exchange close: no clean TLS close: the connection ended without a TLS close alert "
       "after the body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerScript script;
    script.identity = testPki().service;
    script.records = c.records;
    script.ending = c.ending;
    std::string request;
    Outcome outcome;
    {
      // One connection for the handshake check, one for the exchange.
      ScriptedService service(script, 2);
      ASSERT_TRUE(service.thread.joinable());
      outcome = checked({"--broker", deployment.broker, "--check", "--request", requestFile});
      service.thread.join();
      // Copied after the join, when the thread no longer writes it, and before the service goes
      // out of scope.
      request = service.request;
    }
    std::istringstream lines(outcome.out);
    // The loop leaves the final line in `last`; the verdict on the exchange is printed after the
    // other checks.
    std::string line, last;
    while (std::getline(lines, line))
      last = line;
    EXPECT_EQ(last, c.last) << outcome.out << outcome.err;
    // Everything else is in place here, so the proper answer gives 0 and each faulty reply gives
    // 1.
    EXPECT_EQ(outcome.status, c.last == ok ? 0 : 1);
    EXPECT_EQ(linesOf(outcome.out, "request:"),
              std::vector<std::string>{"ok   request: " + requestFile +
                                       ", 133 bytes, a record the relay accepts"});
    // Really sent: the service saw the relay's request with the record as its body.
    EXPECT_TRUE(request.size() > record.size() &&
                request.compare(request.size() - record.size(), record.size(), record) == 0)
        << request;
  }
}

// An install another user may not reach: ostrel-host and the check name the directory that
// user may not search, not a missing broker.
TEST(Diagnosis, NamesTheDirectoryAnotherUserMayNotSearch) {
  ScratchDir tree;
  ASSERT_EQ(chmod(tree.path.c_str(), 0755), 0);
  const std::string bin = tree.path + "/bin";
  // The path is put together the way the host finds its installed broker: its own directory, then
  // the configured relative part. `bin` must exist before anything can be resolved through it.
  const std::string brokerDir = bin + "/" + std::string(config::kBrokerFromHost);
  ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
  ASSERT_EQ(system(("mkdir -p -m 0700 " + brokerDir).c_str()), 0);
  char resolved[PATH_MAX];
  // The program names the directory in resolved form, so the expected text needs the same form.
  // Paths to the files themselves are expected as they were composed, which is why both spellings
  // appear below.
  ASSERT_NE(realpath(brokerDir.c_str(), resolved), nullptr);
  const std::string denied = std::string(resolved);
  // With 0700 and root as owner, user 65534 lacks the search bit and cannot tell whether a broker
  // exists inside. The tree and bin have 0755, so this is the directory to be named.
  ASSERT_EQ(chmod(denied.c_str(), 0700), 0);
  ASSERT_TRUE(copied(binPath("ostrel-host"), bin + "/ostrel-host"));
  ASSERT_TRUE(copied(binPath("ostrel-starter"), brokerDir + "/ostrel-starter"));
  ASSERT_TRUE(copied(binPath("ostrel-check"), brokerDir + "/ostrel-check"));
  const std::string requestFile = tree.path + "/request";
  ASSERT_TRUE(written(requestFile, std::string("\001F") + std::string(131, 'r')));
  // The request must be readable by that user, or the run could fail on the file and not on the
  // directory.
  ASSERT_EQ(chmod(requestFile.c_str(), 0644), 0);
  // The first element of args is the program. setpriv drops the user, the group and the
  // supplementary groups, then runs it with the rest.
  const auto asNobody = [](std::vector<std::string> args) {
    Launch launch;
    launch.program = "/usr/bin/setpriv";
    launch.args = {"--reuid=65534", "--regid=65534", "--clear-groups"};
    launch.args.insert(launch.args.end(), args.begin(), args.end());
    return run(launch, 60000);
  };
  // Ends in a newline because it is compared with the whole of standard error. The loop over the
  // check's lines cuts it off again, as linesOf returns lines without one.
  const std::string why =
      ": Permission denied: this user may not search " + denied + ": chmod 0755 " + denied + "\n";
  const std::string installed = bin + "/" + std::string(config::kBrokerFromHost);

  Outcome outcome = asNobody({bin + "/ostrel-host", requestFile});
  EXPECT_EQ(outcome.status, 71);
  EXPECT_EQ(outcome.err,
            "ostrel-host: cannot start the broker: " + installed + "/ostrel-starter" + why);

  outcome =
      asNobody({bin + "/ostrel-host", "--broker", brokerDir + "/ostrel-starter", requestFile});
  EXPECT_EQ(outcome.status, 71);
  EXPECT_EQ(outcome.err,
            "ostrel-host: cannot start the broker: " + brokerDir + "/ostrel-starter" + why);

  // Without --broker the message names the installed broker's path, and the status is 72 where a
  // request that cannot start the broker gives 71. With --broker, the run after this one names
  // ostrel-check beside that path.
  outcome = asNobody({bin + "/ostrel-host", "--check"});
  EXPECT_EQ(outcome.status, 72);
  EXPECT_EQ(outcome.err,
            "ostrel-host: cannot run the check: " + installed + "/ostrel-starter" + why);

  outcome = asNobody({bin + "/ostrel-host", "--broker", brokerDir + "/ostrel-starter", "--check"});
  EXPECT_EQ(outcome.status, 72);
  EXPECT_EQ(outcome.err,
            "ostrel-host: cannot run the check program: " + brokerDir + "/ostrel-check" + why);

  // The check itself, run from where that user may reach it.
  const std::string reachable = tree.path + "/ostrel-check";
  // The copy lies directly in the tree, which user 65534 may search. The check therefore runs and
  // reports the closed directory as two FAIL lines with status 1.
  ASSERT_TRUE(copied(binPath("ostrel-check"), reachable));
  outcome = asNobody({reachable, "--broker", brokerDir + "/ostrel-starter"});
  EXPECT_EQ(outcome.status, 1);
  for (const char* check : {"relay", "modes"}) {
    EXPECT_EQ(linesOf(outcome.out, std::string(check) + ":"),
              std::vector<std::string>{"FAIL " + std::string(check) + ": " + brokerDir +
                                       "/ostrel-starter" + why.substr(0, why.size() - 1)})
        << outcome.out;
  }
}

// Follows the plain command, without --check, through its failures. Each has its own exit status
// and exact text, and the hint to run the check appears where the check could say more: after a
// broker that started no relay and after a relay that got no answer.
TEST(Diagnosis, TheFailingCommandPointsTheWay) {
  ScratchDir scratch;
  const std::string requestFile = scratch.path + "/request";
  ASSERT_TRUE(written(requestFile, std::string("\001F") + std::string(131, 'r')));
  Deployment unsignedRelay(OSTREL_PLAIN_RELAY);
  Deployment signedRelay(binPath("ostrel-tavrin"));
  ASSERT_TRUE(placed("/etc/resolv.conf", "nameserver 127.0.0.9\n"));
  const std::string missing = scratch.path + "/none/ostrel-starter";
  // The hint repeats the broker and the request file of the failed command, so it can be run as
  // printed.
  const auto next = [&](const std::string& broker) {
    return "ostrel-host: to see why, run: ostrel-host --broker " + broker + " --check --request " +
           requestFile + "\n";
  };

  // No broker: no hint, as the check would be looked for beside it and fail the same way.
  Outcome outcome = checked({"--broker", missing, requestFile});
  EXPECT_EQ(outcome.status, 71);
  EXPECT_EQ(outcome.err, "ostrel-host: cannot start the broker: no broker at " + missing + "\n");

  // Alone in a directory, it names both places it looked for the installed broker.
  ASSERT_TRUE(copied(binPath("ostrel-host"), scratch.path + "/ostrel-host"));
  Launch alone;
  alone.program = scratch.path + "/ostrel-host";
  alone.args = {requestFile};
  outcome = run(alone);
  EXPECT_EQ(outcome.status, 71);
  EXPECT_EQ(outcome.err, "ostrel-host: cannot start the broker: no broker at " + scratch.path +
                             "/ostrel-starter nor at " + scratch.path + "/" +
                             std::string(config::kBrokerFromHost) + "/ostrel-starter\n");

  outcome = checked({"--broker", unsignedRelay.broker, requestFile});
  EXPECT_EQ(outcome.status, 70);
  EXPECT_EQ(outcome.err,
            "ostrel-host: the broker started no relay (\"N\"): a check of the relay failed, the "
            "relay could not be started, or the broker's places for killed relays not yet "
            "reaped are full\n" +
                next(unsignedRelay.broker));

  // The relay's own status line first, unchanged, then the next step.
  outcome = checked({"--broker", signedRelay.broker, requestFile});
  EXPECT_EQ(outcome.status, 69);
  const std::string hint = next(signedRelay.broker);
  // Checked first because the sizes are unsigned: with a shorter text the subtraction below would
  // wrap around and substr would throw.
  ASSERT_GT(outcome.err.size(), hint.size()) << outcome.err;
  EXPECT_EQ(outcome.err.substr(outcome.err.size() - hint.size()), hint);
  const std::string relayLine = outcome.err.substr(0, outcome.err.size() - hint.size());
  // Either line is accepted, so the test holds both where the relay can be confined and where it
  // cannot.
  EXPECT_TRUE(relayLine == "ostrel-tavrin: no answer\n" ||
              relayLine == "ostrel-tavrin: not confined, no answer\n")
      << relayLine;

  // A request the relay refuses: the sizes a request record has.
  const std::string shortFile = scratch.path + "/short";
  // 2 + 100 letters make 102 bytes, neither 133 nor 375. The relay refuses the record, the host
  // adds the sizes, and no hint follows because the cause is already named.
  ASSERT_TRUE(written(shortFile, std::string("\001F") + std::string(100, 'r')));
  outcome = checked({"--broker", signedRelay.broker, shortFile});
  EXPECT_EQ(outcome.status, 65);
  EXPECT_EQ(outcome.err, "ostrel-tavrin: request refused\nostrel-host: " + shortFile +
                             " holds 102 bytes: a request record has 133 bytes (byte 1, then C "
                             "or F) or 375 bytes (byte 1, then K or M)\n");

  outcome = checked({"--check", "--request", scratch.path + "/absent"});
  EXPECT_EQ(outcome.status, 66);
  EXPECT_EQ(outcome.err, "ostrel-check: cannot read the request from " + scratch.path +
                             "/absent: missing, unreadable or over 64 KiB\n");

  outcome = checked({"--version"});
  // The newline before the text requires the bundle's path to stand on a line of its own and not
  // inside another.
  EXPECT_NE(outcome.out.find("\nca bundle: " + kBundle + "\n"), std::string::npos) << outcome.out;

  // Standard input a terminal, no request file: usage at once, not a silent wait.
  const UniqueFd master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(master.valid());
  // grantpt and unlockpt must come before the open below, which fails while the terminal is still
  // locked.
  ASSERT_EQ(grantpt(master.get()), 0);
  ASSERT_EQ(unlockpt(master.get()), 0);
  const UniqueFd terminal(open(ptsname(master.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(terminal.valid());
  Launch launch;
  launch.program = binPath("ostrel-host");
  launch.args = {"--broker", signedRelay.broker};
  launch.stdinFrom = terminal.get();
  // Nothing is ever typed on this terminal, so a program that read from it would run into the 5000
  // ms limit. A run that did not time out shows that it stopped without waiting for input.
  outcome = run(launch, 5000);
  EXPECT_FALSE(outcome.timedOut);
  EXPECT_EQ(outcome.status, 64);
  EXPECT_EQ(outcome.err,
            "ostrel-host: no request file, and standard input is a terminal\nusage: ostrel-host "
            "[--broker PATH | --unix-socket PATH] [REQUEST_FILE | -]\n");
}

}  // namespace
}  // namespace ostrel::test

// The exchange against a scripted TLS server on loopback, in a private network namespace.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <numeric>
#include <openssl/ssl.h>
#include <poll.h>
#include <seccomp.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "common/pipes.h"
#include "ostrel/config.h"
#include "relay/tls/context.h"
#include "relay/tls/exchange.h"
#include "tests/fixtures/pki/pki.h"
#include "tests/fixtures/tls/tls_server.h"
#include "tests/support/namespace.h"
#include "tests/support/poll_recorder.h"
#include "tests/support/process.h"

// Records the size asked for by every read of the exchange that delivered bytes (the test
// binary wraps SSL_read_ex; the relay's library calls it directly).
namespace {
// Off by default, so only a test that turns it on collects sizes. The scripted server is a
// separate process, so its own reads never land in this list.
bool g_recordingReads = false;
std::vector<std::size_t> g_readsAsked;
}  // namespace
extern "C" int __real_SSL_read_ex(SSL* ssl, void* buffer, std::size_t size, std::size_t* got);
extern "C" int __wrap_SSL_read_ex(SSL* ssl, void* buffer, std::size_t size, std::size_t* got) {
  const int result = __real_SSL_read_ex(ssl, buffer, size, got);
  // SSL_read_ex returns 1 only when it delivered data. Reads that must wait, or that end in the
  // close alert, return 0 and leave no entry.
  if (g_recordingReads && result == 1) g_readsAsked.push_back(size);
  return result;
}

namespace {

using namespace ostrel::test;
using Bytes = std::vector<std::uint8_t>;

// Family 0 selects IPv4 and 1 IPv6, as the choice of server address in exchanged() shows. The IPv4
// address fills the first four bytes and the rest stay zero.
const ostrel::Address kLoopback4{0, {127, 0, 0, 1}};
const ostrel::Address kLoopback6{1, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};

// Builds a request of a given size with a varied pattern, so a lost, repeated or shifted byte
// shows in the comparison. The first two bytes are overwritten afterwards, so size must be at
// least 2.
Bytes record(std::size_t size, char kind) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<std::uint8_t>(i * 13 + 5);
  bytes[0] = 1;
  bytes[1] = static_cast<std::uint8_t>(kind);
  return bytes;
}

// The exact bytes the server must receive. The tests compare the whole string, so a change in
// header order, spelling or spacing in the exchange fails them. Content-Length follows the body,
// 133 or 375 here.
std::string expectedRequest(const Bytes& body) {
  const std::string head =
      "POST / HTTP/1.1\r\n"
      "Host: service.ostrel.test\r\n"
      "Content-Type: application/octet-stream\r\n"
      "Content-Length: " +
      std::to_string(body.size()) +
      "\r\n"
      "Connection: close\r\n"
      "\r\n";
  return head + std::string(body.begin(), body.end());
}

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// 40 bytes long: 17 for the status line, 21 for the length header and 2 for the empty line. The
// cuts and read sizes in the tests below build on this.
const std::string kHead = "HTTP/1.1 200 OK\r\nContent-Length: 409\r\n\r\n";

ServerScript answering(std::vector<std::string> records) {
  ServerScript script;
  script.identity = testPki().service;
  script.records = std::move(records);
  return script;
}

// Allowances are in milliseconds. The defaults are long enough that only tests which set their own
// are meant to run out of time.
struct Options {
  Bytes request = record(133, 'F');
  ostrel::Address address = kLoopback4;
  std::int32_t phase = 10000;
  std::int32_t total = 30000;
};

struct Result {
  Bytes answer;
  Seen seen;
  std::vector<int> polls;
};

// F_GETFD changes nothing and fails on a closed descriptor, which makes it a plain test for
// whether number 3 is in use.
bool open3() { return fcntl(3, F_GETFD) != -1; }

// One context serves the whole suite, built after the test root is placed at the bundle path,
// because trusted({}) gives nothing without a bundle there. Each test then starts its own server,
// and most go through exchanged(), which gathers the answer, the server's view and the poll
// timeouts.
class Exchange : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The exchange's socket must come out as descriptor 3: move aside whatever the test
    // runner left there (ctest does), keeping it open.
    if (open3()) {
      // F_DUPFD_CLOEXEC picks the lowest free number from 64 up, so the copy cannot land on 3
      // again. Only then is the original closed.
      ASSERT_GE(fcntl(3, F_DUPFD_CLOEXEC, 64), 64);
      ASSERT_EQ(close(3), 0);
    }
    ASSERT_TRUE(placed(ostrel::config::kCaBundle, testPki().root));
    context_ = ostrel::tavrin::trusted({});
    ASSERT_NE(context_, nullptr);
  }
  static void TearDownTestSuite() { context_.reset(); }

  // Serves one connection by `script`, runs the exchange and checks that it left no
  // descriptor behind.
  Result exchanged(const ServerScript& script, const Options& run = {}) {
    Result result;
    // Taken before the server starts, so the comparison at the end also covers whatever
    // descriptors the server handle holds until seenBy() is done with it.
    const std::vector<int> before = openDescriptors(getpid());
    EXPECT_FALSE(open3()) << "the exchange needs descriptor 3 free";
    ScriptedServer server = scriptedServer(script, run.address.family == 0 ? "127.0.0.1" : "::1");
    EXPECT_GT(server.pid, 0);
    recordPolls();
    result.answer = ostrel::tavrin::exchange(run.address, ostrel::config::kServiceHost, context_,
                                             run.request, 443, run.phase, run.total);
    // Copied before seenBy(), so the list holds the waits of the exchange and not those of
    // collecting the server's report.
    result.polls = recordedPolls();
    result.seen = seenBy(server);
    EXPECT_EQ(openDescriptors(getpid()), before);
    return result;
  }

  static std::shared_ptr<ssl_ctx_st> context_;
};
std::shared_ptr<ssl_ctx_st> Exchange::context_;

TEST_F(Exchange, BringsBackTheAnswerHoweverItIsCut) {
  const std::string body = answerBody();
  const std::string full = answerText(body);
  struct Case {
    const char* what;
    ServerScript script;
    Options run;
  };
  // In the filler cases the status line and "X-Fill: " take 17 + 8 = 25 bytes. With 4000 filler
  // bytes the head is 25 + 4000 + 2 + 21 + 2 = 4050 bytes, under the limit. With 4096 - 25 the
  // first record is exactly 4096 bytes with no head end, which is still accepted because the end
  // follows in the next record.
  std::vector<Case> cases = {
      {"one record", answering({full}), {}},
      {"one byte per record", answering(pieces(full, 1)), {}},
      {"head and body apart", answering({kHead, body}), {}},
      {"terminator split across reads",
       answering({kHead.substr(0, kHead.size() - 1), "\n" + body}),
       {}},
      {"terminator cut between CR LF pairs",
       answering({kHead.substr(0, kHead.size() - 2), kHead.substr(kHead.size() - 2) + body}),
       {}},
      {"bare status line", answering({"HTTP/1.1 200\r\nContent-Length: 409\r\n\r\n" + body}), {}},
      {"head near the 4096-byte limit",
       answering(pieces("HTTP/1.1 200 OK\r\nX-Fill: " + std::string(4000, 'f') +
                            "\r\nContent-Length: 409\r\n\r\n" + body,
                        1000)),
       {}},
      {"head end right after 4096 bytes without it",
       answering({"HTTP/1.1 200 OK\r\nX-Fill: " + std::string(4096 - 25, 'f'),
                  "\r\nContent-Length: 409\r\n\r\n", body}),
       {}},
      {"long request", answering({full}), Options{.request = record(375, 'M')}},
      {"over IPv6", answering({full}), Options{.address = kLoopback6}},
  };
  ServerScript wildcard = answering({full});
  wildcard.identity = testPki().wholeWildcard;
  cases.push_back({"whole-label wildcard certificate", wildcard, {}});
  ServerScript slow = answering(pieces(full, 100));
  slow.recordDelayMs = 20;
  cases.push_back({"records with pauses", slow, {}});
  // All 409 body bytes are there long before the alert. The exchange has to wait for the alert,
  // since an answer without it is refused in the next test.
  ServerScript lateClose = answering({full});
  lateClose.endingDelayMs = 300;
  cases.push_back({"close alert after a pause", lateClose, {}});

  for (const Case& c : cases) {
    const Result result = exchanged(c.script, c.run);
    EXPECT_EQ(result.answer, bytesOf(body)) << c.what;
    EXPECT_EQ(result.seen.request, expectedRequest(c.run.request)) << c.what;
  }
}

TEST_F(Exchange, RefusesAnyOtherResponse) {
  const std::string body = answerBody();
  struct Case {
    const char* what;
    ServerScript script;
  };
  // The answer itself is complete here. Without the close alert a client cannot tell a finished
  // stream from one cut short, so the whole answer is dropped.
  ServerScript bareClose = answering({answerText(body)});
  bareClose.ending = Ending::kTcpClose;
  // Each case lies just past a rule the previous test meets. One extra byte in the first record
  // makes 40 + 410 = 450 bytes, which fits a single 512-byte read, so the surplus must be noticed
  // there as well as in a later read. The 4097 - 25 filler is one byte more than the accepted
  // case, and the 4470 filler puts the head end at 25 + 4470 + 25 = 4520 bytes, past 4506.
  std::vector<Case> cases = {
      {"408-byte body, then the close alert", answering({kHead + body.substr(0, 408)})},
      {"410th byte in the same read", answering({kHead + body + "x"})},
      {"410th byte in a later read", answering({kHead, body, "x"})},
      {"410th byte after the body in one record", answering({kHead, body + "x"})},
      {"TCP close without the close alert", bareClose},
      {"no head end within 4096 bytes",
       answering({"HTTP/1.1 200 OK\r\nX-Fill: " + std::string(4097 - 25, 'f'),
                  "\r\nContent-Length: 409\r\n\r\n", body})},
      {"head end only past the 4506-byte stop",
       answering(pieces("HTTP/1.1 200 OK\r\nX-Fill: " + std::string(4470, 'f') +
                            "\r\nContent-Length: 409\r\n\r\n" + body,
                        512))},
      {"status 404",
       answering({answerText("HTTP/1.1 404 Not Found", {"Content-Length: 409"}, body)})},
      {"chunked",
       answering({answerText("HTTP/1.1 200 OK",
                             {"Content-Length: 409", "Transfer-Encoding: chunked"}, body)})},
      {"announces 408 and sends 408", answering({answerText(body.substr(0, 408))})},
      {"announces 410 and sends 410", answering({answerText(body + "x")})},
      {"nothing at all", answering({})},
  };
  for (const Case& c : cases) {
    const Result result = exchanged(c.script);
    EXPECT_TRUE(result.answer.empty()) << c.what;
    // The request still went out whole, so the refusal comes from the response and not from an
    // earlier failure.
    EXPECT_EQ(result.seen.request, expectedRequest(record(133, 'F'))) << c.what;
  }
}

TEST_F(Exchange, NeverAsksForAByteBeyondTheBody) {
  const std::string body = answerBody();
  g_readsAsked.clear();
  g_recordingReads = true;
  const Result result = exchanged(answering({kHead, body.substr(0, 300), body.substr(300)}));
  g_recordingReads = false;
  EXPECT_EQ(result.answer, bytesOf(body));
  // The first read asks for 512 and gets the 40-byte head record alone. The full body of 409 is
  // then outstanding, and after 300 bytes 409 - 300 = 109 remain. The read that meets the close
  // alert delivers nothing and is not listed.
  EXPECT_EQ(g_readsAsked, (std::vector<std::size_t>{512, 409, 109}));
}

TEST_F(Exchange, RefusesServersItCannotVerify) {
  const Pki& pki = testPki();
  struct Case {
    const char* what;
    Identity identity;
    bool tls12Only;
  };
  const Case cases[] = {
      {"another name only", pki.otherName, false},
      {"partial-label wildcard", pki.partialWildcard, false},
      {"root outside the bundle", pki.outsider, false},
      {"expired", pki.expired, false},
      {"TLS 1.2 only", pki.service, true},
  };
  for (const Case& c : cases) {
    ServerScript script = answering({answerText(answerBody())});
    script.identity = c.identity;
    script.tls12Only = c.tls12Only;
    const Result result = exchanged(script);
    EXPECT_TRUE(result.answer.empty()) << c.what;
    // The hello shows that the client got as far as TLS. A TLS 1.3 client checks the certificate
    // before sending its Finished message, so on a bad one the server never completes the
    // handshake and no request byte may follow.
    EXPECT_TRUE(result.seen.clientHello) << c.what;
    EXPECT_FALSE(result.seen.handshaken) << c.what;
    EXPECT_TRUE(result.seen.request.empty()) << c.what << ": nothing may be sent";
  }
}

TEST_F(Exchange, RefusedRequestOpensNoSocket) {
  ostrel::UniqueFd listener = listening("127.0.0.1", 443);
  ASSERT_TRUE(listener.valid());
  // Taken after the listener is open, so the listener counts on both sides of the comparison.
  const std::vector<int> before = openDescriptors(getpid());
  auto refused = [](const std::shared_ptr<ssl_ctx_st>& context, const Bytes& request) {
    return ostrel::tavrin::exchange(kLoopback4, ostrel::config::kServiceHost, context, request, 443,
                                    10000, 30000)
        .empty();
  };
  // The neighbours of the two accepted sizes, 133 and 375, along with empty, tiny and answer-sized
  // requests.
  for (std::size_t size : {0, 1, 132, 134, 374, 376, 409}) {
    EXPECT_TRUE(refused(context_, Bytes(size, 1))) << size;
  }
  EXPECT_TRUE(refused(nullptr, record(133, 'F')));
  EXPECT_EQ(openDescriptors(getpid()), before);
  pollfd pending{listener.get(), POLLIN, 0};
  // The kernel completes loopback connections without accept(), so even an attempt dropped at once
  // would make the listener readable with a zero timeout.
  EXPECT_EQ(poll(&pending, 1, 0), 0) << "a connection was attempted";
}

TEST_F(Exchange, FailsWithoutTlsWhenDescriptor3IsTaken) {
  // Descriptor 3 is a socket too, so that TLS bytes sent to the wrong number would show.
  ASSERT_FALSE(open3());
  ostrel::SocketPair pair = ostrel::madeSocketPair(SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC);
  ASSERT_TRUE(pair.first.valid());
  // The first end moves to 64 or above and leaves its old number, which may be 3 itself. The
  // second end then takes 3, and resetting its original leaves 3 as this process's only copy.
  ostrel::UniqueFd witness(fcntl(pair.first.get(), F_DUPFD_CLOEXEC, 64));
  pair.first.reset();
  ASSERT_EQ(dup2(pair.second.get(), 3), 3);
  pair.second.reset();
  ScriptedServer server = scriptedServer(answering({answerText(answerBody())}));
  const Bytes answer = ostrel::tavrin::exchange(kLoopback4, ostrel::config::kServiceHost, context_,
                                                record(133, 'F'), 443, 10000, 30000);
  const Seen seen = seenBy(server);
  close(3);
  EXPECT_TRUE(answer.empty());
  // The connection was made, under another number, and given up before the first TLS byte.
  EXPECT_TRUE(seen.accepted);
  EXPECT_FALSE(seen.clientHello);
  char stray = 0;
  // With the other end closed, recv gives 0 only if nothing was queued. A stray byte would be
  // returned first and give 1.
  EXPECT_EQ(recv(witness.get(), &stray, 1, MSG_DONTWAIT), 0) << "bytes went to descriptor 3";
}

int sum(const std::vector<int>& polls) { return std::accumulate(polls.begin(), polls.end(), 0); }

TEST_F(Exchange, PhaseAllowanceOfZeroFailsAtTheFirstWait) {
  const Result result = exchanged(answering({answerText(answerBody())}), Options{.phase = 0});
  EXPECT_TRUE(result.answer.empty());
  // The allowance is checked before waiting, so poll is not called even once.
  EXPECT_EQ(result.polls, std::vector<int>{});
}

TEST_F(Exchange, PhaseAllowanceBoundsConnectAndHandshakeTogether) {
  ServerScript script = answering({answerText(answerBody())});
  script.handshakeDelayMs = 800;
  const Result result = exchanged(script, Options{.phase = 250, .total = 10000});
  EXPECT_TRUE(result.answer.empty());
  // Waits are cut into slices of at most 100 ms and the last is shortened to what is left: 250 =
  // 100 + 100 + 50. The server stays silent for 800 ms, so no slice ends early with data.
  EXPECT_EQ(result.polls, (std::vector<int>{100, 100, 50}));
  // The smaller allowance rules, whichever it is.
  const Result totalSmaller = exchanged(script, Options{.phase = 10000, .total = 250});
  EXPECT_TRUE(totalSmaller.answer.empty());
  EXPECT_EQ(totalSmaller.polls, (std::vector<int>{100, 100, 50}));
}

TEST_F(Exchange, AfterVerificationOnlyTheTotalAllowanceRemains) {
  // The answer comes well after the phase allowance has run out: still accepted.
  ServerScript late = answering({answerText(answerBody())});
  late.answerDelayMs = 800;
  const Result result = exchanged(late, Options{.phase = 300, .total = 5000});
  EXPECT_EQ(result.answer, bytesOf(answerBody()));
  // More than 300 ms of waiting shows that the phase allowance no longer applied when the answer
  // came.
  EXPECT_GT(sum(result.polls), 300);
  for (int slice : result.polls)
    EXPECT_LE(slice, 100);
}

TEST_F(Exchange, WaitsBeforeVerificationAreChargedToTheTotal) {
  ServerScript never = answering({});
  never.handshakeDelayMs = 250;
  never.ending = Ending::kHold;
  const Result result = exchanged(never, Options{.phase = 10000, .total = 650});
  EXPECT_TRUE(result.answer.empty());
  EXPECT_TRUE(result.seen.handshaken);
  // Every slice of the whole call, handshake waits included, comes out of 650 ms.
  EXPECT_EQ(sum(result.polls), 650);
  // Six slices of at most 100 ms cover only 600 of the 650, so at least seven are needed.
  EXPECT_GE(result.polls.size(), 7u);
}

// The relay's sandbox allows socket output only through send with MSG_NOSIGNAL, and input
// only through recv: run the exchange under a filter that kills on anything else on the
// socket, with SIGPIPE at its default action, against a server that resets the connection.
TEST_F(Exchange, TouchesTheSocketOnlyWithSendAndRecv) {
  for (const Ending ending : {Ending::kCloseAlert, Ending::kTcpClose}) {
    ServerScript script = answering({answerText(answerBody())});
    script.ending = ending;
    ScriptedServer server = scriptedServer(script);
    // A loaded filter cannot be removed and a violation kills the process, so each run gets a
    // child of its own. The child leaves by _exit with 0 for the expected answer, 1 for another
    // and 3 when the filter could not be set up.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      signal(SIGPIPE, SIG_DFL);
      scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
      const int killed[] = {SCMP_SYS(write),   SCMP_SYS(read),    SCMP_SYS(writev),
                            SCMP_SYS(readv),   SCMP_SYS(sendmsg), SCMP_SYS(recvmsg),
                            SCMP_SYS(sendfile)};
      bool ok = filter != nullptr;
      for (int call : killed) {
        ok = ok && seccomp_rule_add(filter, SCMP_ACT_KILL_PROCESS, call, 1,
                                    scmp_arg_cmp{0, SCMP_CMP_EQ, 3, 0}) == 0;
      }
      // Argument 3 of sendto is the flags. The masked comparison matches when the MSG_NOSIGNAL bit
      // is clear, so a send carrying the flag passes and one without it kills the child. recvfrom
      // has no rule and stays allowed.
      ok = ok && seccomp_rule_add(filter, SCMP_ACT_KILL_PROCESS, SCMP_SYS(sendto), 2,
                                  scmp_arg_cmp{0, SCMP_CMP_EQ, 3, 0},
                                  scmp_arg_cmp{3, SCMP_CMP_MASKED_EQ, MSG_NOSIGNAL, 0}) == 0;
      ok = ok && seccomp_load(filter) == 0;
      if (!ok) _exit(3);
      const Bytes answer = ostrel::tavrin::exchange(kLoopback4, ostrel::config::kServiceHost,
                                                    context_, record(133, 'F'), 443, 10000, 30000);
      const bool expected =
          ending == Ending::kCloseAlert ? answer == bytesOf(answerBody()) : answer.empty();
      _exit(expected ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    seenBy(server);
    EXPECT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

}  // namespace

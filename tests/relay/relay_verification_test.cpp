// The whole relay, as it sets its TLS library up, against servers it must accept or refuse:
// a library set-up that dropped what verification needs (a digest looked up by name, say)
// refuses every server, one that skipped verification accepts every one.
#include <gtest/gtest.h>
#include <string>

#include "ostrel/config.h"
#include "tests/fixtures/dns/dns_server.h"
#include "tests/fixtures/pki/pki.h"
#include "tests/fixtures/tls/tls_server.h"
#include "tests/support/namespace.h"
#include "tests/support/process.h"

namespace {

using namespace ostrel::test;

struct Case {
  const char* name;
  Identity (*identity)();
  bool tls12Only;
  bool answered;
};

const Case kCases[] = {
    {"Service", [] { return testPki().service; }, false, true},
    {"ViaIntermediate", [] { return trustChains().viaIntermediate; }, false, true},
    {"OtherName", [] { return testPki().otherName; }, false, false},
    {"Outsider", [] { return testPki().outsider; }, false, false},
    {"Expired", [] { return testPki().expired; }, false, false},
    {"Tls12Only", [] { return testPki().service; }, true, false},
};

class RelayVerification : public testing::TestWithParam<Case> {};

TEST_P(RelayVerification, AnswersOnlyThroughAVerifiedTls13Server) {
  const Case& c = GetParam();
  ASSERT_TRUE(placed("/etc/resolv.conf", "nameserver 127.0.0.1\n"));
  ASSERT_TRUE(placed(ostrel::config::kCaBundle, testPki().root));
  ServerScript script;
  script.identity = c.identity();
  script.tls12Only = c.tls12Only;
  script.records = {answerText(answerBody())};
  ScriptedServer service = scriptedServer(script);  // forked before any thread starts
  ASSERT_GT(service.pid, 0);
  const std::string host(ostrel::config::kServiceHost);
  ScriptedDnsServer nameserver("127.0.0.1", 53, answering(host, {"127.0.0.1"}));
  ASSERT_TRUE(nameserver.listening());

  std::string record(133, 'r');
  record[0] = 1;
  record[1] = 'F';
  Launch launch;
  launch.program = OSTREL_RELAY_PATH;
  launch.input = {record};
  const Outcome outcome = run(launch);
  const Seen seen = seenBy(service);
  nameserver.stopped();

  EXPECT_TRUE(outcome.exited);
  if (c.answered) {
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.err, "ostrel-tavrin: answered\n");
    EXPECT_EQ(outcome.out, answerBody());
  } else {
    EXPECT_EQ(outcome.status, 69);
    EXPECT_EQ(outcome.err, "ostrel-tavrin: no answer\n");
    EXPECT_EQ(outcome.out, "");
    EXPECT_TRUE(seen.clientHello);
    EXPECT_EQ(seen.request, "");
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, RelayVerification, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

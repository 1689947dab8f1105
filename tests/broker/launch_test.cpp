// The verified launch, seen from the host: what the started relay holds, what the broker
// keeps, and every refusal leaving nothing behind.
#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "host/broker_process.h"
#include "host/commands.h"
#include "ostrel/config.h"
#include "tests/broker/helpers.h"
#include "tests/fixtures/codesign/pki.h"
#include "tests/support/process.h"

namespace ostrel::test {
namespace {

namespace pki = ostrel::test::codesign;

std::string resolved(const std::string& path) {
  char buffer[4096];
  return realpath(path.c_str(), buffer) != nullptr ? buffer : "";
}

// The broker is idle, has no child and holds nothing but its socket and /dev/null.
void expectNothingLeft(const host::Broker& broker) {
  EXPECT_TRUE(childrenOf(broker.pid).empty());
  EXPECT_EQ(openDescriptors(broker.pid), (std::vector<int>{0, 1, 2}));
  const host::EndReply reply = host::relayKilled(broker);
  EXPECT_TRUE(reply.answered && !reply.exited);
}

struct Started {
  host::Broker broker;
  host::StartReply reply;
};

Started startedFrom(const std::string& brokerPath) {
  Started started;
  started.broker = host::brokerStarted(brokerPath.c_str());
  started.reply = host::relayStarted(started.broker);
  return started;
}

TEST(Launch, RelayStartsBareAndTheBrokerKeepsNoPipeEnd) {
  Deployment deployment(OSTREL_SIGNED_PROBE);
  Started started = startedFrom(deployment.broker);
  ASSERT_TRUE(started.reply.started) << ostrel_reason_text(started.reply.failure);
  // Once it answers the next command it is done with "s": it holds its own three
  // descriptors and none of the six pipe ends.
  EXPECT_TRUE(host::relayStarted(started.broker).refused);
  EXPECT_EQ(openDescriptors(started.broker.pid), (std::vector<int>{0, 1, 2}));

  ASSERT_EQ(write(started.reply.input.get(), "report\n", 7), 7);
  std::string text;
  for (std::string line; !(line = lineArrived(started.reply.output.get(), 10000)).empty();) {
    text += line + "\n";
    if (line.rfind("SigCgt", 0) == 0) break;
  }
  const auto report = reportFields(text);
  EXPECT_EQ(report.at("fds"), "0 1 2");
  EXPECT_EQ(report.at("env"), "0");
  EXPECT_EQ(report.at("argc"), "1");
  EXPECT_EQ(report.at("argv0"), resolved(deployment.relay));
  EXPECT_EQ(report.at("pgid"), report.at("pid"));
  EXPECT_EQ(report.at("cwd"), "/");
  EXPECT_EQ(report.at("SigBlk"), "0000000000000000");
  EXPECT_EQ(report.at("SigIgn"), "0000000000000000");  // the broker's ignored SIGPIPE included
  EXPECT_EQ(report.at("SigCgt"), "0000000000000000");

  // The host's input end is the only one left: closing it is the relay's end of input.
  EXPECT_EQ(arrived(started.reply.error.get(), 1, 100).bytes, "");
  started.reply.input.reset();
  EXPECT_EQ(lineArrived(started.reply.error.get(), 10000), "eof");
  const host::EndReply end = host::relayEnded(started.broker, 10000);
  EXPECT_TRUE(end.exited && end.status == 0);
  expectNothingLeft(started.broker);
  host::brokerEnded(started.broker);
}

TEST(Launch, RefusalsLeaveNoChildAndNoDescriptor) {
  const std::vector<std::uint8_t> plain = pki::bytesOf(OSTREL_PLAIN_PROBE);
  const std::string relayId(config::kRelayIdentifier);
  const std::string team(config::kTeamIdentifier);
  const std::optional<pki::Pki> build = pki::buildDevelopmentPki();
  ASSERT_TRUE(build.has_value()) << "these cases need the build's development identity";
  const pki::Issued otherTeamLeaf = pki::issued(pki::leafOptions("OTHERTEAM1"), &build->intermediate);
  const pki::Pki otherRoot = pki::developerPki(team);  // same names, another key at the top

  std::vector<std::uint8_t> tampered = pki::bytesOf(OSTREL_SIGNED_PROBE);
  ASSERT_GT(tampered.size(), 4096u);
  tampered[tampered.size() / 2] ^= 0x01;

  const struct {
    const char* name;
    std::vector<std::uint8_t> relay;  // empty: no relay file at all
    bool started;
  } cases[] = {
      {"signed here with the build's identity", pki::signedBytes(plain, relayId, build->leaf, {&build->intermediate}), true},
      {"missing", {}, false},
      {"unsigned", plain, false},
      {"tampered after signing", tampered, false},
      {"another identifier", pki::bytesOf(OSTREL_OTHER_IDENTIFIER_PROBE), false},
      {"another identifier, signed here", pki::signedBytes(plain, "test.ostrel.other", build->leaf, {&build->intermediate}), false},
      {"another team under the same root", pki::signedBytes(plain, relayId, otherTeamLeaf, {&build->intermediate}), false},
      {"another root", pki::signedBytes(plain, relayId, otherRoot.leaf, {&otherRoot.intermediate}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Deployment deployment("");
    if (!c.relay.empty()) {
      ASSERT_TRUE(pki::written(deployment.relay, c.relay, 0755));
    }
    Started started = startedFrom(deployment.broker);
    EXPECT_EQ(started.reply.started, c.started);
    EXPECT_EQ(started.reply.refused, !c.started);
    if (c.started) {
      started.reply.input.reset();
      EXPECT_TRUE(host::relayEnded(started.broker, 10000).exited);
    }
    expectNothingLeft(started.broker);
    host::brokerEnded(started.broker);
  }
}

// The relay is looked for beside the broker's real file, not beside a link to it.
TEST(Launch, BrokerReachedThroughALinkFindsTheRelayBesideItsTarget) {
  Deployment real(OSTREL_SIGNED_PROBE);
  ScratchDir linked;
  const std::string link = linked.path + "/ostrel-starter";
  ASSERT_EQ(symlink(real.broker.c_str(), link.c_str()), 0);
  // A relay beside the link that would be refused, to tell the two places apart.
  ASSERT_TRUE(copied(OSTREL_PLAIN_PROBE, linked.path + "/ostrel-tavrin"));

  Started started = startedFrom(link);
  ASSERT_TRUE(started.reply.started);
  ASSERT_EQ(write(started.reply.input.get(), "report\n", 7), 7);
  std::string argv0;
  for (std::string line; !(line = lineArrived(started.reply.output.get(), 10000)).empty();) {
    if (line.rfind("argv0: ", 0) == 0) argv0 = line.substr(7);
    if (line.rfind("SigCgt", 0) == 0) break;
  }
  EXPECT_EQ(argv0, resolved(real.relay));
  host::brokerEnded(started.broker);
}

// A directory whose path is exactly `length` bytes long, made of components under `base`.
std::string directoryOfLength(const std::string& base, std::size_t length) {
  std::string path = base;
  while (path.size() < length) {
    const std::size_t component = std::min<std::size_t>(200, length - path.size() - 1);
    if (component == 0) return "";  // one byte short: no room for "/x"
    path += "/" + std::string(component, 'd');
    if (mkdir(path.c_str(), 0755) != 0) return "";
  }
  return path;
}

// The relay's path must fit 1023 bytes; the broker's own must fit the 1024-byte buffer.
// The broker is named "b" here so that its path fits where the relay's does not.
TEST(Launch, RelayPathLongerThan1023BytesIsRefused) {
  const std::size_t relayName = std::string("/ostrel-tavrin").size();
  const struct {
    std::size_t relayPath;
    bool started;
  } cases[] = {
      {1023, true},
      {1024, false},
      {1100, false},  // the broker's own path is over the limit too
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relayPath);
    ScratchDir scratch;
    const std::string directory = directoryOfLength(scratch.path, c.relayPath - relayName);
    ASSERT_FALSE(directory.empty());
    ASSERT_TRUE(copied(binPath("ostrel-starter"), directory + "/b"));
    ASSERT_TRUE(copied(OSTREL_SIGNED_PROBE, directory + "/ostrel-tavrin"));
    ASSERT_EQ((directory + "/ostrel-tavrin").size(), c.relayPath);
    Started started = startedFrom(directory + "/b");
    EXPECT_EQ(started.reply.started, c.started);
    EXPECT_EQ(started.reply.refused, !c.started);
    host::brokerEnded(started.broker);
  }
}

}  // namespace
}  // namespace ostrel::test

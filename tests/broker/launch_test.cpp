// The verified launch, seen from the host: what the started relay holds, what the broker
// keeps, and every refusal leaving nothing behind.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <span>
#include <sys/mman.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <tuple>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "common/unique_fd.h"
#include "host/broker_process.h"
#include "host/commands.h"
#include "ostrel/config.h"
#include "tests/broker/helpers.h"
#include "tests/fixtures/codesign/pki.h"
#include "tests/support/blocking_kit.h"
#include "tests/support/process.h"

namespace ostrel::test {
namespace {

namespace pki = ostrel::test::codesign;

std::string resolved(const std::string& path) {
  char buffer[4096];
  return realpath(path.c_str(), buffer) != nullptr ? buffer : "";
}

// The broker is idle, has no child and holds nothing but its socket, /dev/null and, after a
// launch, the verified copy it ran.
void expectNothingLeft(const host::Broker& broker, bool launched) {
  EXPECT_TRUE(childrenOf(broker.pid).empty());
  EXPECT_EQ(openDescriptors(broker.pid).size(), launched ? 4u : 3u);
  EXPECT_EQ(heldBeyondStandard(broker.pid),
            launched ? std::vector<std::string>{kKeptCopy} : std::vector<std::string>{});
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

// One "s" to a fresh broker at `brokerPath`: started or refused as `started` says; a started
// relay is let end, and the broker is left holding nothing but what a launch keeps.
void expectLaunch(const std::string& brokerPath, bool started) {
  Started launch = startedFrom(brokerPath);
  EXPECT_EQ(launch.reply.started, started) << ostrel_reason_text(launch.reply.failure);
  EXPECT_EQ(launch.reply.refused, !started);
  if (launch.reply.started) {
    launch.reply.input.reset();
    EXPECT_TRUE(host::relayEnded(launch.broker, host::deadlineIn(10000)).exited);
  }
  expectNothingLeft(launch.broker, launch.reply.started);
  host::brokerEnded(launch.broker);
}

// The started probe's report of how it was started, read up to its last field.
std::map<std::string, std::string> reportOf(const host::StartReply& reply) {
  if (write(reply.input.get(), "report\n", 7) != 7) return {};
  std::string text;
  for (std::string line; !(line = lineArrived(reply.output.get(), 10000)).empty();) {
    text += line + "\n";
    if (line.rfind("SigCgt", 0) == 0) break;
  }
  return reportFields(text);
}

TEST(Launch, RelayStartsBareAndTheBrokerKeepsNoPipeEnd) {
  Deployment deployment(OSTREL_SIGNED_PROBE);
  Started started = startedFrom(deployment.broker);
  ASSERT_TRUE(started.reply.started) << ostrel_reason_text(started.reply.failure);
  // Once it answers the next command it is done with "s": it holds its own three
  // descriptors, the copy it ran, the relay's process descriptor and none of the six pipe
  // ends.
  EXPECT_TRUE(host::relayStarted(started.broker).refused);
  EXPECT_EQ(openDescriptors(started.broker.pid).size(), 5u);
  EXPECT_EQ(heldBeyondStandard(started.broker.pid),
            (std::vector<std::string>{kKeptCopy, "anon_inode:[pidfd]"}));

  auto report = reportOf(started.reply);
  EXPECT_EQ(report["fds"], "0 1 2");
  EXPECT_EQ(report["env"], "0");
  EXPECT_EQ(report["argc"], "1");
  EXPECT_EQ(report["argv0"], resolved(deployment.relay));
  EXPECT_EQ(report["pgid"], report["pid"]);
  EXPECT_EQ(report["cwd"], "/");
  EXPECT_EQ(report["SigBlk"], "0000000000000000");
  EXPECT_EQ(report["SigIgn"], "0000000000000000");  // the broker's ignored SIGPIPE included
  EXPECT_EQ(report["SigCgt"], "0000000000000000");

  // The host's input end is the only one left: closing it is the relay's end of input.
  EXPECT_EQ(arrived(started.reply.error.get(), 1, 100).bytes, "");
  started.reply.input.reset();
  EXPECT_EQ(lineArrived(started.reply.error.get(), 10000), "eof");
  const host::EndReply end = host::relayEnded(started.broker, host::deadlineIn(10000));
  EXPECT_TRUE(end.exited && end.status == 0);
  expectNothingLeft(started.broker, true);
  host::brokerEnded(started.broker);
}

TEST(Launch, RefusalsLeaveNoChildAndNoDescriptor) {
  const std::vector<std::uint8_t> plain = pki::bytesOf(OSTREL_PLAIN_PROBE);
  const std::string relayId(config::kRelayIdentifier);
  const std::string team(config::kTeamIdentifier);
  const std::optional<pki::Pki> build = pki::buildDevelopmentPki();
  ASSERT_TRUE(build.has_value()) << "these cases need the build's development identity";
  const pki::Issued otherTeamLeaf =
      pki::issued(pki::leafOptions("OTHERTEAM1"), &build->intermediate);
  const pki::Pki otherRoot = pki::developerPki(team);  // same names, another key at the top

  std::vector<std::uint8_t> tampered = pki::bytesOf(OSTREL_SIGNED_PROBE);
  ASSERT_GT(tampered.size(), 4096u);
  tampered[tampered.size() / 2] ^= 0x01;

  const struct {
    const char* name;
    std::vector<std::uint8_t> relay;  // empty: no relay file at all
    bool started;
  } cases[] = {
      {"signed here with the build's identity",
       pki::signedBytes(plain, relayId, build->leaf, {&build->intermediate}), true},
      {"missing", {}, false},
      {"unsigned", plain, false},
      {"tampered after signing", tampered, false},
      {"another identifier", pki::bytesOf(OSTREL_OTHER_IDENTIFIER_PROBE), false},
      {"another identifier, signed here",
       pki::signedBytes(plain, "test.ostrel.other", build->leaf, {&build->intermediate}), false},
      {"another team under the same root",
       pki::signedBytes(plain, relayId, otherTeamLeaf, {&build->intermediate}), false},
      {"another root", pki::signedBytes(plain, relayId, otherRoot.leaf, {&otherRoot.intermediate}),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Deployment deployment("");
    if (!c.relay.empty()) {
      ASSERT_TRUE(pki::written(deployment.relay, c.relay, 0755));
    }
    expectLaunch(deployment.broker, c.started);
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
  EXPECT_EQ(reportOf(started.reply)["argv0"], resolved(real.relay));
  host::brokerEnded(started.broker);
}

// A directory whose path is exactly `length` bytes long, made of components under `base`.
std::string directoryOfLength(const std::string& base, std::size_t length) {
  std::string path = base;
  while (path.size() < length) {
    const std::size_t component = std::min<std::size_t>(200, length - path.size() - 1);
    if (component == 0) return "";  // one byte short: no room for "/x"
    path += '/';
    path.append(component, 'd');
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
      {3500, false},  // and longer than the 1024-byte buffers the broker once used
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relayPath);
    ScratchDir scratch;
    const std::string directory = directoryOfLength(scratch.path, c.relayPath - relayName);
    ASSERT_FALSE(directory.empty());
    ASSERT_TRUE(copied(binPath("ostrel-starter"), directory + "/b"));
    ASSERT_TRUE(copied(OSTREL_SIGNED_PROBE, directory + "/ostrel-tavrin"));
    ASSERT_EQ((directory + "/ostrel-tavrin").size(), c.relayPath);
    expectLaunch(directory + "/b", c.started);
  }
}

// Nothing at the relay's path may hold the broker or be taken for the relay: what is not a
// regular file reached without a symbolic link is refused at once, and the broker goes on
// answering. A FIFO would block an open for reading until a writer came.
TEST(Launch, ARelayThatIsNotARegularFileIsRefusedAtOnce) {
  const struct {
    const char* name;
    bool (*made)(const std::string& path);
  } cases[] = {
      {"a FIFO", [](const std::string& path) { return mkfifo(path.c_str(), 0755) == 0; }},
      {"a directory", [](const std::string& path) { return mkdir(path.c_str(), 0755) == 0; }},
      {"a character device",
       [](const std::string& path) {
         return mknod(path.c_str(), S_IFCHR | 0755, makedev(1, 3)) == 0;
       }},
      {"a socket",
       [](const std::string& path) {
         const UniqueFd listening(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         if (path.size() >= sizeof address.sun_path) return false;
         std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
         return bind(listening.get(), reinterpret_cast<const sockaddr*>(&address),
                     sizeof address) == 0;
       }},
      {"a symbolic link to a signed relay",
       [](const std::string& path) {
         return copied(OSTREL_SIGNED_PROBE, path + ".real") &&
                symlink((path + ".real").c_str(), path.c_str()) == 0;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Deployment deployment("");
    ASSERT_TRUE(c.made(deployment.relay));
    host::Broker broker = host::brokerStarted(deployment.broker.c_str());
    const host::StartReply reply = host::relayStarted(broker, host::deadlineIn(2000));
    EXPECT_TRUE(reply.refused) << ostrel_reason_text(reply.failure);
    expectNothingLeft(broker, false);
    host::brokerEnded(broker);
  }
}

// A package upgrade renames a new broker over the running one's file; the running broker's
// executable then has no name, and it must still find the relay in its directory.
TEST(Launch, ABrokerWhoseFileWasReplacedStillLaunches) {
  Deployment deployment(OSTREL_SIGNED_PROBE);
  host::Broker broker = host::brokerStarted(deployment.broker.c_str());
  ASSERT_TRUE(host::relayKilled(broker).answered);  // past its start-up
  ASSERT_TRUE(copied(binPath("ostrel-starter"), deployment.broker + ".new"));
  ASSERT_EQ(rename((deployment.broker + ".new").c_str(), deployment.broker.c_str()), 0);
  char exe[4096] = {};
  ASSERT_GT(readlink(("/proc/" + std::to_string(broker.pid) + "/exe").c_str(), exe, sizeof exe - 1),
            0);
  ASSERT_TRUE(std::string(exe).ends_with(" (deleted)")) << exe;

  for (int round = 0; round < 2; ++round) {
    host::StartReply reply = host::relayStarted(broker);
    ASSERT_TRUE(reply.started) << ostrel_reason_text(reply.failure);
    reply.input.reset();
    EXPECT_TRUE(host::relayEnded(broker, host::deadlineIn(10000)).exited);
  }
  host::brokerEnded(broker);
}

// The inode the started relay executes; 0 when none started. The relay is then ended.
ino_t launchedImage(const host::Broker& broker) {
  host::StartReply reply = host::relayStarted(broker);
  if (!reply.started) return 0;
  const std::vector<pid_t> relay = childrenOf(broker.pid);
  struct stat executed {};
  const bool seen =
      relay.size() == 1 && stat(("/proc/" + std::to_string(relay[0]) + "/exe").c_str(), &executed) == 0;
  reply.input.reset();
  EXPECT_TRUE(host::relayEnded(broker, host::deadlineIn(10000)).exited);
  return seen ? executed.st_ino : 0;
}

// The relay file mapped shared and writable, as a process of its owner may hold it.
struct SharedMapping {
  explicit SharedMapping(const std::string& path) {
    const UniqueFd file(open(path.c_str(), O_RDWR | O_CLOEXEC));
    struct stat status {};
    if (!file.valid() || fstat(file.get(), &status) != 0 || status.st_size <= 0) return;
    const auto size = static_cast<std::size_t>(status.st_size);
    void* mapped = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, file.get(), 0);
    if (mapped != MAP_FAILED) bytes = {static_cast<volatile char*>(mapped), size};
  }
  ~SharedMapping() {
    if (!bytes.empty()) munmap(const_cast<char*>(bytes.data()), bytes.size());
  }
  SharedMapping(const SharedMapping&) = delete;
  SharedMapping& operator=(const SharedMapping&) = delete;
  std::span<volatile char> bytes;
};

// The kept copy runs again exactly while the relay file holds its bytes, however soon after
// the file was written: any change makes the next launch copy and check the file afresh,
// and the same bytes in another file are the same relay.
TEST(Launch, AVerifiedCopyRunsAgainOnlyWhileItsFileHoldsItsBytes) {
  Deployment deployment(OSTREL_SIGNED_PROBE);
  host::Broker broker = host::brokerStarted(deployment.broker.c_str());
  const ino_t first = launchedImage(broker);
  ASSERT_NE(first, 0u);
  EXPECT_EQ(launchedImage(broker), first);

  // One byte changed in place: refused, and nothing kept.
  const UniqueFd relay(open(deployment.relay.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(relay.valid());
  struct stat before {};
  ASSERT_EQ(fstat(relay.get(), &before), 0);
  const off_t middle = before.st_size / 2;
  char byte = 0;
  ASSERT_EQ(pread(relay.get(), &byte, 1, middle), 1);
  const char flipped = static_cast<char>(byte ^ 0x01);
  ASSERT_EQ(pwrite(relay.get(), &flipped, 1, middle), 1);
  EXPECT_TRUE(host::relayStarted(broker).refused);
  EXPECT_EQ(heldBeyondStandard(broker.pid), std::vector<std::string>{});

  // Restored: valid again, from a new copy, which then runs again.
  ASSERT_EQ(pwrite(relay.get(), &byte, 1, middle), 1);
  const ino_t restored = launchedImage(broker);
  EXPECT_NE(restored, 0u);
  EXPECT_NE(restored, first);
  EXPECT_EQ(launchedImage(broker), restored);

  // Another file with the same bytes renamed over it: the same relay, so the same copy.
  ASSERT_TRUE(copied(OSTREL_SIGNED_PROBE, deployment.relay + ".new"));
  ASSERT_EQ(rename((deployment.relay + ".new").c_str(), deployment.relay.c_str()), 0);
  EXPECT_EQ(launchedImage(broker), restored);

  // Another valid relay in its place: a new copy.
  ASSERT_TRUE(copied(binPath("ostrel-tavrin"), deployment.relay + ".new"));
  ASSERT_EQ(rename((deployment.relay + ".new").c_str(), deployment.relay.c_str()), 0);
  const ino_t other = launchedImage(broker);
  EXPECT_NE(other, 0u);
  EXPECT_NE(other, restored);
  host::brokerEnded(broker);
}

// Once a page of the file is dirty in a shared mapping, further writes through it fault no
// more and move no timestamp: the file's metadata stays exactly as it was, however long
// ago it last changed. Only its bytes tell, and the broker compares those.
TEST(Launch, AWriteThroughASharedMappingIsSeenAtTheNextLaunch) {
  Deployment deployment(OSTREL_SIGNED_PROBE);
  SharedMapping relay(deployment.relay);
  ASSERT_FALSE(relay.bytes.empty());
  const std::size_t middle = relay.bytes.size() / 2;
  const char byte = relay.bytes[middle];
  relay.bytes[middle] = byte;  // dirty and writable from here on
  // Long enough for the last change to count as settled by any clock's measure.
  usleep(1500 * 1000);

  host::Broker broker = host::brokerStarted(deployment.broker.c_str());
  const ino_t verified = launchedImage(broker);
  ASSERT_NE(verified, 0u);
  ASSERT_EQ(launchedImage(broker), verified);

  relay.bytes[middle] = static_cast<char>(byte ^ 0x01);
  EXPECT_TRUE(host::relayStarted(broker).refused)
      << "a copy of bytes the file no longer holds ran";
  EXPECT_EQ(heldBeyondStandard(broker.pid), std::vector<std::string>{});

  relay.bytes[middle] = byte;
  const ino_t restored = launchedImage(broker);
  EXPECT_NE(restored, 0u);
  EXPECT_NE(restored, verified);
  host::brokerEnded(broker);
}

// A broker killed outright takes its relay with it, even one that runs on unattended.
TEST(Launch, TheRelayEndsWithItsBroker) {
  Deployment deployment(OSTREL_SIGNED_PROBE);
  host::Broker broker = host::brokerStarted(deployment.broker.c_str());
  host::StartReply reply = host::relayStarted(broker);
  ASSERT_TRUE(reply.started) << ostrel_reason_text(reply.failure);
  ASSERT_EQ(write(reply.input.get(), "hold\n", 5), 5);
  const std::string held = lineArrived(reply.output.get(), 10000);
  ASSERT_EQ(held.rfind("held ", 0), 0u) << held;
  const pid_t relay = std::atoi(held.c_str() + 5);
  const UniqueFd relayExits(static_cast<int>(syscall(SYS_pidfd_open, relay, 0)));
  ASSERT_TRUE(relayExits.valid());

  ASSERT_EQ(kill(broker.pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(broker.pid, &status, 0), broker.pid);
  broker.pid = -1;
  pollfd ended{relayExits.get(), POLLIN, 0};
  EXPECT_EQ(poll(&ended, 1, 5000), 1) << "the relay outlived its broker";
  syscall(SYS_pidfd_send_signal, relayExits.get(), SIGKILL, nullptr, 0);
}

// Like OpenSSH's strict modes: the relay, and every directory on its path, must be such that
// no user but root (or the broker's own) could replace or change it. A directory others may
// write to is fine only when it is sticky and the next entry is root's, as /tmp is above
// every case here. Layout: <outer>/<inner>/{ostrel-starter,ostrel-tavrin}.
TEST(Launch, RelayThatAnotherUserCouldReplaceOrChangeIsRefused) {
  constexpr uid_t kRoot = 0;
  constexpr uid_t kStranger = 12345;
  const struct {
    const char* name;
    mode_t outerMode;
    uid_t outerOwner;
    mode_t innerMode;
    uid_t innerOwner;
    mode_t relayMode;
    uid_t relayOwner;
    bool started;
  } cases[] = {
      {"as deployed", 0755, kRoot, 0755, kRoot, 0755, kRoot, true},
      {"relay writable by its group", 0755, kRoot, 0755, kRoot, 0775, kRoot, false},
      {"relay writable by others", 0755, kRoot, 0755, kRoot, 0757, kRoot, false},
      {"relay owned by another user", 0755, kRoot, 0755, kRoot, 0755, kStranger, false},
      {"its directory writable by its group", 0755, kRoot, 0775, kRoot, 0755, kRoot, false},
      {"its directory writable by others", 0755, kRoot, 0777, kRoot, 0755, kRoot, false},
      {"its directory owned by another user", 0755, kRoot, 0755, kStranger, 0755, kRoot, false},
      {"its directory sticky and writable by all, the relay root's", 0755, kRoot, 01777, kRoot,
       0755, kRoot, true},
      {"its directory sticky and writable by all, the relay another's", 0755, kRoot, 01777, kRoot,
       0755, kStranger, false},
      {"a directory above writable by others", 0777, kRoot, 0755, kRoot, 0755, kRoot, false},
      {"a directory above owned by another user", 0755, kStranger, 0755, kRoot, 0755, kRoot, false},
      {"a directory above sticky and writable by all, the next root's", 01777, kRoot, 0755, kRoot,
       0755, kRoot, true},
      {"a directory above sticky and writable by all, the next another's", 01777, kRoot, 0755,
       kStranger, 0755, kRoot, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir outer;
    const std::string inner = outer.path + "/inner";
    ASSERT_EQ(mkdir(inner.c_str(), 0755), 0);
    ASSERT_TRUE(copied(binPath("ostrel-starter"), inner + "/ostrel-starter"));
    const std::string relay = inner + "/ostrel-tavrin";
    ASSERT_TRUE(copied(OSTREL_SIGNED_PROBE, relay));
    for (const auto& [path, mode, owner] : {std::tuple{outer.path, c.outerMode, c.outerOwner},
                                            std::tuple{inner, c.innerMode, c.innerOwner},
                                            std::tuple{relay, c.relayMode, c.relayOwner}}) {
      ASSERT_EQ(chown(path.c_str(), owner, owner), 0);
      ASSERT_EQ(chmod(path.c_str(), mode), 0);
    }
    expectLaunch(inner + "/ostrel-starter", c.started);
  }
}

}  // namespace
}  // namespace ostrel::test

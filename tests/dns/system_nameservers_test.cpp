// Runs in private mount namespaces: each test shows its own /etc/resolv.conf.
#include "relay/dns/resolver_config.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "tests/support/namespace.h"
#include "tests/support/process.h"
#include "tests/support/addresses.h"

namespace ostrel::tavrin {
namespace {

using test::v4;

using test::placed;

const char kPath[] = "/etc/resolv.conf";

// Comment lines filling `size` bytes exactly, each ended by a line feed.
std::string filler(std::size_t size) {
  std::string text;
  while (text.size() < size) {
    const std::size_t line = std::min<std::size_t>(80, size - text.size());
    text += '#';
    text.append(line - 1, 'x');
    text.back() = '\n';
  }
  return text;
}

const std::string kLast = "nameserver 9.9.9.9";

TEST(SystemNameservers, ReadsTheFile) {
  ASSERT_TRUE(placed(kPath, "domain example.com\nnameserver 10.1.2.3\nnameserver 10.1.2.4"));
  EXPECT_EQ(systemNameservers(), (std::vector<Address>{v4(10, 1, 2, 3), v4(10, 1, 2, 4)}));
}

// An empty /etc for the life of the scope, in this mount namespace only. Removing a
// placed file would bring back the machine's own configuration, so a missing file is
// shown this way.
struct EmptyEtc {
  bool mounted = mount("tmpfs", "/etc", "tmpfs", 0, "mode=0755,size=1m") == 0;
  ~EmptyEtc() {
    if (mounted) umount2("/etc", MNT_DETACH);
  }
};

// Every way of finding nothing leaves no descriptor behind: the exchange later relies on
// getting descriptor 3.
TEST(SystemNameservers, MissingEmptyOrUnreadableFile) {
  const std::vector<int> before = test::openDescriptors(getpid());
  ASSERT_TRUE(placed(kPath, ""));
  EXPECT_TRUE(systemNameservers().empty());
  EXPECT_EQ(test::openDescriptors(getpid()), before);

  EmptyEtc empty;
  ASSERT_TRUE(empty.mounted);
  EXPECT_TRUE(systemNameservers().empty());
  // Opens, but every read fails.
  ASSERT_EQ(mkdir(kPath, 0755), 0);
  EXPECT_TRUE(systemNameservers().empty());
  EXPECT_EQ(test::openDescriptors(getpid()), before);
}

TEST(SystemNameservers, TextEndsWithinTheFirst4096Bytes) {
  const std::string exact = filler(4096 - kLast.size()) + kLast;
  ASSERT_EQ(exact.size(), 4096u);
  ASSERT_TRUE(placed(kPath, exact));
  EXPECT_EQ(systemNameservers(), std::vector<Address>{v4(9, 9, 9, 9)});

  // One byte more: the last line's feed lies beyond 4096 bytes, so the line goes.
  ASSERT_TRUE(placed(kPath, exact + "\n"));
  EXPECT_TRUE(systemNameservers().empty());

  // A line that ends exactly at byte 4096 is kept even though more follows.
  const std::string ended = filler(4096 - kLast.size() - 1) + kLast + "\n";
  ASSERT_EQ(ended.size(), 4096u);
  ASSERT_TRUE(placed(kPath, ended + "nameserver 8.8.8.8\n"));
  EXPECT_EQ(systemNameservers(), std::vector<Address>{v4(9, 9, 9, 9)});

  // Earlier lines survive truncation; only the cut line is dropped.
  ASSERT_TRUE(placed(kPath, "nameserver 1.1.1.1\n" + filler(4096) + kLast + "\n"));
  EXPECT_EQ(systemNameservers(), std::vector<Address>{v4(1, 1, 1, 1)});
}

TEST(SystemNameservers, LongFileWithoutLineFeedGivesNothing) {
  std::string text = "nameserver 1.1.1.1";
  text.append(5000 - text.size(), ' ');
  text += "\nnameserver 2.2.2.2\n";
  ASSERT_TRUE(placed(kPath, text));
  EXPECT_TRUE(systemNameservers().empty());
}

TEST(SystemNameservers, NulBytesAreText) {
  ASSERT_TRUE(placed(kPath, std::string("\0\0\n", 3) + "nameserver 1.2.3.4\n"));
  EXPECT_EQ(systemNameservers(), std::vector<Address>{v4(1, 2, 3, 4)});
}

}  // namespace
}  // namespace ostrel::tavrin

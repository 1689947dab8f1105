// A host at its descriptor limit: the kit says the shortage is the host's own, whether it
// comes at the start of a broker, while the kernel installs the descriptors of an "S"
// (which it then cuts short), or while the kit opens the pipes again.
#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <vector>

#include "common/pipes.h"
#include "common/unique_fd.h"
#include "host/commands.h"
#include "tests/support/blocking_kit.h"
#include "ostrel/host.h"
#include "tests/broker/helpers.h"
#include "tests/support/process.h"

namespace ostrel::test {
namespace {

// The descriptor table filled up to a lowered limit but for `free` numbers; the limit
// and the numbers given back when it goes.
class AtLimit {
 public:
  explicit AtLimit(int free) {
    getrlimit(RLIMIT_NOFILE, &previous_);
    const std::vector<int> open = openDescriptors(getpid());
    rlimit lowered = previous_;
    lowered.rlim_cur = static_cast<rlim_t>(open.empty() ? 64 : open.back() + 64);
    if (lowered.rlim_cur > previous_.rlim_cur) lowered.rlim_cur = previous_.rlim_cur;
    lowered_ = setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    for (;;) {
      UniqueFd filler(eventfd(0, EFD_CLOEXEC));
      if (!filler.valid()) break;
      fillers_.push_back(std::move(filler));
    }
    full_ = errno == EMFILE && static_cast<int>(fillers_.size()) >= free;
    for (int i = 0; i < free && !fillers_.empty(); ++i)
      fillers_.pop_back();
  }
  ~AtLimit() {
    fillers_.clear();
    setrlimit(RLIMIT_NOFILE, &previous_);
  }
  bool reached() const { return lowered_ && full_; }

 private:
  rlimit previous_{};
  bool lowered_ = false, full_ = false;
  std::vector<UniqueFd> fillers_;
};

// "S" with the three ends, on a socket the test plays the broker on.
bool startSent(int socket, const std::vector<int>& passed) {
  char data = 'S';
  iovec vector{&data, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(3 * sizeof(int))];
  msghdr message{};
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(3 * sizeof(int));
  std::memcpy(CMSG_DATA(header), passed.data(), 3 * sizeof(int));
  return sendmsg(socket, &message, 0) == 1;
}

TEST(DescriptorLimit, AStartReplyAtTheLimitIsTheHostsShortage) {
  // Fewer than three free: the kernel installs what fits and cuts the rest. Three to six:
  // the ends arrive, but the kit cannot open them again. Plenty: taken.
  const struct {
    int free;
    ostrel_reason reason;
  } cases[] = {
      {0, OSTREL_NO_DESCRIPTORS}, {1, OSTREL_NO_DESCRIPTORS}, {2, OSTREL_NO_DESCRIPTORS},
      {3, OSTREL_NO_DESCRIPTORS}, {4, OSTREL_NO_DESCRIPTORS}, {6, OSTREL_NO_DESCRIPTORS},
      {32, OSTREL_OK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("free: " + std::to_string(c.free));
    const Pipe input = madePipe(), output = madePipe(), error = madePipe();
    SocketPair ends = madeSocketPair();
    host::Broker broker;
    broker.socket = std::move(ends.first);
    ASSERT_TRUE(startSent(ends.second.get(), {input.write.get(), output.read.get(), error.read.get()}));
    ostrel_reason failure = OSTREL_OK;
    {
      AtLimit limit(c.free);
      ASSERT_TRUE(limit.reached());
      failure = host::startReply(broker, host::deadlineIn(1000)).failure;
    }
    EXPECT_EQ(failure, c.reason) << ostrel_reason_text(failure);
  }
}

TEST(DescriptorLimit, AStartAtTheLimitIsTheHostsShortage) {
  for (const int free : {0, 1, 2}) {
    SCOPED_TRACE("free: " + std::to_string(free));
    ostrel_reason reason = OSTREL_OK;
    ostrel_broker* broker = nullptr;
    {
      AtLimit limit(free);
      ASSERT_TRUE(limit.reached());
      broker = ostrel_start(binPath("ostrel-starter").c_str(), &reason);
    }
    EXPECT_EQ(broker, nullptr);
    EXPECT_EQ(reason, OSTREL_NO_DESCRIPTORS) << ostrel_reason_text(reason);
    ostrel_end(broker);
  }
}

}  // namespace
}  // namespace ostrel::test

// The broker played by the test itself, over a socket pair, for the kit's tests of its
// reading of replies and of its exchange machine: the test's end sends what a broker
// would, with the descriptors it chooses.
#pragma once

#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "common/pipes.h"
#include "common/unique_fd.h"
#include "host/broker_process.h"

namespace ostrel::test {

// The test's end of the socket plays the broker; `host` is what the kit reads from.
struct StandIn {
  host::Broker host;
  UniqueFd broker;
  StandIn() {
    SocketPair ends = madeSocketPair();
    host.socket = std::move(ends.first);
    broker = std::move(ends.second);
  }

  // One message: `data` with `count` descriptors (all on /dev/null) when count > 0.
  bool sent(const std::string& data, int count) {
    std::vector<UniqueFd> passed;
    std::vector<int> numbers;
    for (int i = 0; i < count; ++i) {
      passed.emplace_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
      numbers.push_back(passed.back().get());
    }
    return sent(data, numbers);
  }

  // One message: `data` with these descriptors, which stay the caller's.
  bool sent(const std::string& data, const std::vector<int>& numbers) {
    iovec vector{const_cast<char*>(data.data()), data.size()};
    std::vector<char> control(numbers.empty() ? 0 : CMSG_SPACE(numbers.size() * sizeof(int)));
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    if (!numbers.empty()) {
      message.msg_control = control.data();
      message.msg_controllen = control.size();
      cmsghdr* header = CMSG_FIRSTHDR(&message);
      header->cmsg_level = SOL_SOCKET;
      header->cmsg_type = SCM_RIGHTS;
      header->cmsg_len = CMSG_LEN(numbers.size() * sizeof(int));
      std::memcpy(CMSG_DATA(header), numbers.data(), numbers.size() * sizeof(int));
    }
    return sendmsg(broker.get(), &message, 0) == static_cast<ssize_t>(data.size());
  }
};

// Ends of every kind a broker could pass with "S"; the test keeps the other ends open.
struct Ends {
  Pipe input = madePipe(), output = madePipe(), error = madePipe();
  SocketPair socket = madeSocketPair();
  UniqueFd file{static_cast<int>(syscall(SYS_memfd_create, "ostrel-test", MFD_CLOEXEC))};
  UniqueFd null{open("/dev/null", O_RDWR | O_CLOEXEC)};
  UniqueFd outputAgain{fcntl(output.read.get(), F_DUPFD_CLOEXEC, 0)};
};

}  // namespace ostrel::test

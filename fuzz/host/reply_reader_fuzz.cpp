// A broker played by the input: whatever bytes it sends, in as many messages as it likes,
// each with any number of descriptors of any kind, read by the host kit's reply to "s" and
// then to "e". Every input must end without a wait (the replies are all sent before the
// reader looks, with a deadline already reached) and leave the process holding exactly the
// descriptors it held before.
//
// Input: byte 0, bit 0: the broker closes its end after its messages. Then messages until
// the input ends, each: a byte whose low two bits plus one give the data length, that many
// data bytes, a descriptor count byte (taken modulo 32), and one kind byte per descriptor:
// 0 read end of a fresh pipe, 1 its write end, 2 a socket, 3 /dev/null, 4 the previous
// descriptor again, 5 a second descriptor on the previous one's file.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "common/descriptors.h"
#include "common/pipes.h"
#include "common/unique_fd.h"
#include "host/commands.h"

namespace {

struct Script {
  const std::uint8_t* data;
  std::size_t size;
  std::optional<std::uint8_t> next() {
    if (size == 0) return std::nullopt;
    --size;
    return *data++;
  }
};

// One descriptor of the chosen kind; `held` keeps every descriptor the broker side opened.
int madeDescriptor(std::uint8_t kind, std::vector<ostrel::UniqueFd>& held) {
  const int previous = held.empty() ? -1 : held.back().get();
  switch (kind % 6) {
    case 0:
    case 1: {
      ostrel::Pipe pipe = ostrel::madePipe();
      const int chosen = kind % 6 == 0 ? pipe.read.get() : pipe.write.get();
      held.push_back(std::move(pipe.read));
      held.push_back(std::move(pipe.write));
      return chosen;
    }
    case 2: {
      ostrel::SocketPair pair = ostrel::madeSocketPair();
      held.push_back(std::move(pair.second));
      held.push_back(std::move(pair.first));
      return held.back().get();
    }
    case 3: held.emplace_back(open("/dev/null", O_RDWR | O_CLOEXEC)); return held.back().get();
    case 4: return previous;
    default:
      if (previous < 0) return -1;
      held.emplace_back(fcntl(previous, F_DUPFD_CLOEXEC, 0));
      return held.back().get();
  }
}

// Sends one message of the script; false when the script has ended.
bool messageSent(Script& script, int socket, std::vector<ostrel::UniqueFd>& held) {
  const std::optional<std::uint8_t> lead = script.next();
  if (!lead) return false;
  char bytes[4];
  const std::size_t length = (*lead & 3) + 1;
  for (std::size_t i = 0; i < length; ++i)
    bytes[i] = static_cast<char>(script.next().value_or(0));
  std::vector<int> passed;
  const std::size_t count = script.next().value_or(0) % 32;
  for (std::size_t i = 0; i < count; ++i) {
    const int fd = madeDescriptor(script.next().value_or(3), held);
    if (fd >= 0) passed.push_back(fd);
  }
  iovec vector{bytes, length};
  alignas(cmsghdr) char control[CMSG_SPACE(32 * sizeof(int))];
  msghdr message{};
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  if (!passed.empty()) {
    message.msg_control = control;
    message.msg_controllen = CMSG_SPACE(passed.size() * sizeof(int));
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(passed.size() * sizeof(int));
    std::memcpy(CMSG_DATA(header), passed.data(), passed.size() * sizeof(int));
  }
  return sendmsg(socket, &message, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0;
}

void readReplies(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return;
  Script script{data + 1, size - 1};
  std::vector<ostrel::UniqueFd> held;
  ostrel::SocketPair ends = ostrel::madeSocketPair();
  if (!ends.first.valid()) std::abort();
  ostrel::host::Broker broker;
  broker.socket = std::move(ends.first);
  for (int messages = 0; messages < 16 && messageSent(script, ends.second.get(), held);)
    ++messages;
  if ((data[0] & 1) != 0) ends.second.reset();

  // Nothing is waited for: what was sent is there.
  const ostrel::host::StartReply start = ostrel::host::startReplyTaken(broker);
  if (start.started) {
    // The input is left out when the relay's end has no reader any more.
    if (!start.output.valid() || !start.error.valid()) std::abort();
    for (const ostrel::UniqueFd* end : {&start.input, &start.output, &start.error}) {
      if (end->valid() && (fcntl(end->get(), F_GETFL) & O_NONBLOCK) == 0) std::abort();
    }
  } else if (start.input.valid() || start.output.valid() || start.error.valid()) {
    std::abort();
  }
  ostrel::host::PartReply part;
  const ostrel::host::EndReply end = ostrel::host::endReplyTaken(broker, part);
  if (end.answered != (end.failure == OSTREL_OK)) std::abort();
  if (end.exited && (end.status < 0 || end.status > 255)) std::abort();
}

// The kit closes a refused descriptor other than a pipe end on a thread of its own, so the
// listing comes back to what it was shortly after the call, not at once. Bounded at 5 s.
bool descriptorsBack(const std::vector<int>& before) {
  for (int tries = 0; tries < 5000; ++tries) {
    const std::optional<std::vector<int>> now = ostrel::listedDescriptors();
    if (now && *now == before) return true;
    usleep(1000);
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Without a listing there is no leak check, and a harness that checks nothing must not pass.
  const std::optional<std::vector<int>> before = ostrel::listedDescriptors();
  if (!before) std::abort();
  readReplies(data, size);
  if (!descriptorsBack(*before)) std::abort();
  return 0;
}

// libFuzzer harness for the kit's exchange machine (host/exchange.h): the input scripts a
// broker, a relay, a host and a clock, two bytes a step, and the machine is driven through
// it over a socket pair and three pipes. After every call: it is over once its deadline and
// the grace second have passed; the replies it owes are those of the latest commands the
// broker read, in their order; and a run that ended whole owes nothing. Over, it holds no
// pipe end and watches nothing. It never blocks: every descriptor it is handed is
// non-blocking, and a call that waited would show as libFuzzer's timeout.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/pipes.h"
#include "common/unique_fd.h"
#include "host/exchange.h"

namespace {

using ostrel::host::Phase;

void check(bool holds) {
  if (!holds) std::abort();
}

struct Played {
  ostrel::SocketPair socket = ostrel::madeSocketPair();
  ostrel::Pipe input = ostrel::madePipe(O_CLOEXEC | O_NONBLOCK);
  ostrel::Pipe output = ostrel::madePipe(O_CLOEXEC | O_NONBLOCK);
  ostrel::Pipe error = ostrel::madePipe(O_CLOEXEC | O_NONBLOCK);
  ostrel::UniqueFd loop{epoll_create1(EPOLL_CLOEXEC)};
  ostrel::UniqueFd cancel{eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  ostrel::host::Broker broker;
  ostrel::host::Conversation conversation;
  ostrel::host::ExchangeRun run;
  std::string commands;  // every command byte the broker has read
  long long now = 1000000;
  long long latest = 0;  // by when the present run must be over

  Played() {
    check(socket.first.valid() && loop.valid() && cancel.valid());
    broker.socket = std::move(socket.first);
  }

  void sent(const void* bytes, std::size_t length) {
    [[maybe_unused]] const ssize_t ignored =
        send(socket.second.get(), bytes, length, MSG_DONTWAIT | MSG_NOSIGNAL);
  }

  void started() {
    const int passed[3] = {input.write.get(), output.read.get(), error.read.get()};
    if (passed[0] < 0 || passed[1] < 0 || passed[2] < 0) return sent("S", 1);
    char data = 'S';
    iovec vector{&data, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof passed)];
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof passed);
    std::memcpy(CMSG_DATA(header), passed, sizeof passed);
    [[maybe_unused]] const ssize_t ignored =
        sendmsg(socket.second.get(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
  }

  void begun(bool killOnly, int timeoutMs) {
    if (killOnly) {
      ostrel::host::killBegun(run, broker, conversation, timeoutMs, loop.get(), now);
    } else {
      const unsigned char request[] = {'r', 'e', 'q'};
      ostrel::host::exchangeBegun(run, broker, conversation, request, timeoutMs, loop.get(),
                                  cancel.get(), now);
    }
    latest = now + timeoutMs + ostrel::host::kGraceMs;
  }

  void commandsRead() {
    char bytes[64];
    for (ssize_t got; (got = recv(socket.second.get(), bytes, sizeof bytes, MSG_DONTWAIT)) > 0;)
      commands.append(bytes, static_cast<std::size_t>(got));
  }

  void checked() {
    commandsRead();
    const std::string& owed = conversation.owed;
    check(owed.size() <= commands.size());
    check(commands.compare(commands.size() - owed.size(), owed.size(), owed) == 0);
    if (now >= latest) check(run.phase == Phase::kOver);
    if (run.phase != Phase::kOver) return;
    check(!run.input.valid() && !run.output.valid() && !run.error.valid());
    for (const unsigned events : run.watching)
      check(events == 0);
    switch (run.result.failure) {
      case OSTREL_OK:
      case OSTREL_REFUSED:
      case OSTREL_TIMED_OUT:
      case OSTREL_NO_EXIT_STATUS:
      case OSTREL_TOO_MUCH_OUTPUT: check(owed.empty()); break;
      default: break;
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Played played;
  played.begun(false, 1 + (size > 0 ? data[0] : 0) * 10);
  played.checked();
  for (std::size_t i = 1; i + 1 < size; i += 2) {
    const std::uint8_t op = data[i] % 12;
    const std::uint8_t arg = data[i + 1];
    bool cancelled = false;
    switch (op) {
      case 0: played.now += arg * 10; break;
      case 1: played.started(); break;
      case 2: played.sent("N", 1); break;
      case 3: {
        const char reply[2] = {'X', static_cast<char>(arg)};
        played.sent(reply, 2);
        break;
      }
      case 4: played.sent("Z\0", 2); break;
      case 5: played.sent(&arg, 1); break;
      case 6:
        played.output.write.reset();
        played.error.write.reset();
        break;
      case 7: {
        const std::string bytes(arg, 'a');
        if (played.output.write.valid()) {
          [[maybe_unused]] const ssize_t ignored =
              write(played.output.write.get(), bytes.data(), bytes.size());
        }
        break;
      }
      case 8: cancelled = true; break;
      case 9: played.socket.second.reset(); break;
      case 10:
        if (played.run.phase == Phase::kOver) {
          // The next run over the same conversation, with fresh pipes for its relay.
          played.input = ostrel::madePipe(O_CLOEXEC | O_NONBLOCK);
          played.output = ostrel::madePipe(O_CLOEXEC | O_NONBLOCK);
          played.error = ostrel::madePipe(O_CLOEXEC | O_NONBLOCK);
          played.begun((arg & 1) != 0, 1 + arg * 10);
        }
        break;
      case 11: ostrel::host::exchangeWaitFailed(played.run, played.now); break;
    }
    ostrel::host::exchangeProceeded(played.run, cancelled, played.now);
    played.checked();
  }
  // Whatever was left, the run is over once its time and the grace second are.
  played.now = played.latest;
  ostrel::host::exchangeProceeded(played.run, false, played.now);
  played.checked();
  return 0;
}

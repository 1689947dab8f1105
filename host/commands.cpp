/*
 * Writes command bytes to the broker and turns its answers into StartReply and EndReply, waiting
 * nowhere but in endReply. A start reply is one byte with three descriptors in its control data,
 * which are owned first and judged afterwards. An end reply is two bytes that may arrive apart, so
 * the caller passes the same PartReply until it is whole. No reply names the command it answers:
 * callers must take them in command order, each with the matching function.
 */
#include "host/commands.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "host/passed_ends.h"

namespace ostrel::host {
namespace {

// Descriptors in a good start reply: input, output and error, in that order.
constexpr int kPassed = 3;

// Every descriptor carried by the message, owned before anything about it is judged.
// `rights` counts the SCM_RIGHTS messages.
std::vector<UniqueFd> ownedDescriptors(msghdr& message, int& rights) {
  std::vector<UniqueFd> owned;
  rights = 0;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
       header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
    ++rights;
    // cmsg_len counts the header too: three 4-byte descriptors make it CMSG_LEN(0) + 12, which
    // gives 3.
    const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd = -1;
      // Copied as bytes, since the control data need not be aligned for an int.
      std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
      owned.emplace_back(fd);
    }
  }
  return owned;
}

}  // namespace

int msLeft(Deadline deadline, long long now) {
  const long long left = deadline.at - now;
  // Clamped before the cast, as a larger value would not survive narrowing to poll's int.
  return left <= 0 ? 0 : left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

bool commandSent(const Broker& broker, unsigned char command) {
  for (;;) {
    // MSG_NOSIGNAL makes a closed peer an EPIPE error here instead of a SIGPIPE in the host.
    const ssize_t sent = send(broker.socket.get(), &command, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent == 1) return true;
    if (sent < 0 && errno == EINTR) continue;
    return false;
  }
}

StartReply startReplyTaken(const Broker& broker) {
  StartReply reply;
  char data = 0;
  // Room for a single byte, so that whatever follows the reply in the stream stays there for the
  // next read.
  iovec vector{&data, 1};
  // Room for more than the one expected message, so that a surplus is received and closed
  // rather than left truncated.
  alignas(cmsghdr) char control[CMSG_SPACE(kPassed * sizeof(int)) * 4];
  msghdr message{};
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t got = -1;
  do {
    got = recvmsg(broker.socket.get(), &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    reply.failure = errno == EAGAIN ? OSTREL_IN_PROGRESS : OSTREL_RECEIVE_FAILED;
    return reply;
  }
  int rights = 0;
  std::vector<UniqueFd> owned = ownedDescriptors(message, rights);
  if (got == 0) {
    reply.failure = OSTREL_BROKER_GONE;
  } else if ((message.msg_flags & MSG_CTRUNC) != 0) {
    // The kernel also cuts the control data short when the host has no number left for a
    // descriptor that came: that is the host's shortage, not the broker's fault.
    reply.failure = descriptorsExhausted() ? OSTREL_NO_DESCRIPTORS : OSTREL_TRUNCATED_CONTROL;
  } else if (data == 'N' && owned.empty() && rights == 0) {
    // A refusal must come bare: an "N" with a rights message falls through to
    // OSTREL_MALFORMED_REPLY.
    reply.refused = true;
  } else if (data == 'S' && rights == 1 && owned.size() == kPassed) {
    OwnEnds ends = passedEndsOwned(owned[0], owned[1], owned[2]);
    if (ends.fit) {
      reply.started = true;
      reply.input = std::move(ends.input);
      reply.output = std::move(ends.output);
      reply.error = std::move(ends.error);
    } else {
      reply.failure = ends.hostShort ? OSTREL_NO_DESCRIPTORS : OSTREL_BAD_DESCRIPTOR;
    }
  } else {
    reply.failure = OSTREL_MALFORMED_REPLY;
  }
  receivedReleased(owned);
  return reply;
}

EndReply endReplyTaken(const Broker& broker, PartReply& part) {
  EndReply reply;
  while (part.have < sizeof part.bytes) {
    const ssize_t got = recv(broker.socket.get(), part.bytes + part.have,
                             sizeof part.bytes - part.have, MSG_DONTWAIT);
    if (got > 0) {
      // A lone first byte stays in `part`; the next call reads on from there.
      part.have += static_cast<std::size_t>(got);
    } else if (got == 0) {
      reply.failure = OSTREL_BROKER_GONE;
      return reply;
    } else if (errno == EAGAIN) {
      reply.failure = OSTREL_IN_PROGRESS;
      return reply;
    } else if (errno != EINTR) {
      reply.failure = OSTREL_RECEIVE_FAILED;
      return reply;
    }
  }
  // Emptied before the bytes are judged, so that a malformed pair cannot run into the next reply.
  const PartReply whole = std::exchange(part, PartReply{});
  if (whole.bytes[0] == 'X') {
    reply.answered = reply.exited = true;
    // The second byte is the exit status: "X" 0x03 gives 3.
    reply.status = whole.bytes[1];
  } else if (whole.bytes[0] == 'Z' && whole.bytes[1] == 0) {
    reply.answered = true;
  } else {
    reply.failure = OSTREL_MALFORMED_REPLY;
  }
  return reply;
}

EndReply endReply(const Broker& broker, Deadline deadline) {
  PartReply part;
  for (;;) {
    EndReply reply = endReplyTaken(broker, part);
    if (reply.failure != OSTREL_IN_PROGRESS) return reply;
    if (msLeft(deadline, monotonicMs()) == 0) {
      // Half a reply cannot be taken back.
      reply.failure = part.have == 0 ? OSTREL_NO_REPLY : OSTREL_MALFORMED_REPLY;
      return reply;
    }
    pollfd ready{broker.socket.get(), POLLIN, 0};
    // An interrupted poll goes round again with the time left taken afresh from the fixed
    // deadline, so signals do not lengthen the wait.
    if (poll(&ready, 1, msLeft(deadline, monotonicMs())) < 0 && errno != EINTR) {
      reply.failure = OSTREL_RECEIVE_FAILED;
      return reply;
    }
  }
}

}  // namespace ostrel::host

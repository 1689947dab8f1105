#include "host/commands.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "host/passed_ends.h"

namespace ostrel::host {
namespace {

constexpr int kPassed = 3;
constexpr int kEndingMs = 1000;

enum class Readiness { kReady, kLate, kCancelled, kFailed };

// Waits until the socket has something to read (or has ended). Looks once even when the
// deadline has passed, so that a reply already there is never missed.
Readiness readable(int socket, Until until) {
  for (;;) {
    const long long left = until.deadline - monotonicMs();
    pollfd ready[2] = {{socket, POLLIN, 0}, {until.cancel, POLLIN, 0}};
    const int result =
        poll(ready, until.cancel >= 0 ? 2 : 1, left > 0 ? static_cast<int>(left) : 0);
    if (result < 0 && errno != EINTR) return Readiness::kFailed;
    if (result > 0 && ready[0].revents != 0) return Readiness::kReady;
    if (result > 0) return Readiness::kCancelled;
    if (result == 0 && left <= 0) return Readiness::kLate;
  }
}

ostrel_reason unready(Readiness readiness) {
  switch (readiness) {
    case Readiness::kLate: return OSTREL_NO_REPLY;
    case Readiness::kCancelled: return OSTREL_CANCELLED;
    default: return OSTREL_RECEIVE_FAILED;
  }
}

// Every descriptor carried by the message, owned before anything about it is judged.
// `rights` counts the SCM_RIGHTS messages.
std::vector<UniqueFd> ownedDescriptors(msghdr& message, int& rights) {
  std::vector<UniqueFd> owned;
  rights = 0;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
       header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
    ++rights;
    const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
      owned.emplace_back(fd);
    }
  }
  return owned;
}

}  // namespace

Until within(int ms) { return {monotonicMs() + ms, -1}; }

Until ending() { return within(kEndingMs); }

bool commandSent(const Broker& broker, unsigned char command) {
  for (;;) {
    const ssize_t sent = send(broker.socket.get(), &command, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent == 1) return true;
    if (sent < 0 && errno == EINTR) continue;
    return false;
  }
}

StartReply startReply(const Broker& broker, Until until) {
  StartReply reply;
  const Readiness readiness = readable(broker.socket.get(), until);
  if (readiness != Readiness::kReady) {
    reply.failure = unready(readiness);
    return reply;
  }
  char data = 0;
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
    reply.failure = OSTREL_RECEIVE_FAILED;
    return reply;
  }
  int rights = 0;
  std::vector<UniqueFd> owned = ownedDescriptors(message, rights);
  if (got == 0) {
    reply.failure = OSTREL_BROKER_GONE;
  } else if ((message.msg_flags & MSG_CTRUNC) != 0) {
    reply.failure = OSTREL_TRUNCATED_CONTROL;
  } else if (data == 'N' && owned.empty() && rights == 0) {
    reply.refused = true;
  } else if (data == 'S' && rights == 1 && owned.size() == kPassed) {
    if (passedEndsFit(owned[0], owned[1], owned[2])) {
      reply.started = true;
      reply.input = std::move(owned[0]);
      reply.output = std::move(owned[1]);
      reply.error = std::move(owned[2]);
    } else {
      reply.failure = OSTREL_BAD_DESCRIPTOR;
    }
  } else {
    reply.failure = OSTREL_MALFORMED_REPLY;
  }
  return reply;
}

StartReply startReply(const Broker& broker, int timeoutMs) {
  return startReply(broker, within(timeoutMs));
}

EndReply endReply(const Broker& broker, Until until) {
  EndReply reply;
  unsigned char bytes[2];
  std::size_t have = 0;
  while (have < sizeof bytes) {
    // Half a reply cannot be taken back: from then on only its rest counts.
    const Readiness readiness =
        readable(broker.socket.get(), have == 0 ? until : Until{until.deadline, -1});
    if (readiness != Readiness::kReady) {
      reply.failure = have == 0 ? unready(readiness) : OSTREL_MALFORMED_REPLY;
      return reply;
    }
    const ssize_t got = recv(broker.socket.get(), bytes + have, sizeof bytes - have, MSG_DONTWAIT);
    if (got > 0) {
      have += static_cast<std::size_t>(got);
    } else if (got == 0) {
      reply.failure = OSTREL_BROKER_GONE;
      return reply;
    } else if (errno != EINTR && errno != EAGAIN) {
      reply.failure = OSTREL_RECEIVE_FAILED;
      return reply;
    }
  }
  if (bytes[0] == 'X') {
    reply.answered = reply.exited = true;
    reply.status = bytes[1];
  } else if (bytes[0] == 'Z' && bytes[1] == 0) {
    reply.answered = true;
  } else {
    reply.failure = OSTREL_MALFORMED_REPLY;
  }
  return reply;
}

EndReply endReply(const Broker& broker, int timeoutMs) {
  return endReply(broker, within(timeoutMs));
}

StartReply relayStarted(const Broker& broker, Until until) {
  if (!commandSent(broker, 's')) {
    StartReply reply;
    reply.failure = OSTREL_BROKER_GONE;
    return reply;
  }
  return startReply(broker, until);
}

StartReply relayStarted(const Broker& broker, int timeoutMs) {
  return relayStarted(broker, within(timeoutMs));
}

EndReply relayEnded(const Broker& broker, Until until) {
  EndReply reply;
  if (!commandSent(broker, 'e')) {
    reply.failure = OSTREL_BROKER_GONE;
    return reply;
  }
  reply = endReply(broker, until);
  if (reply.failure != OSTREL_NO_REPLY && reply.failure != OSTREL_CANCELLED) return reply;
  const ostrel_reason why = reply.failure == OSTREL_CANCELLED ? OSTREL_CANCELLED : OSTREL_TIMED_OUT;
  const Until end = ending();
  reply = relayKilled(broker, end);
  if (reply.exited) {
    // It ended just before the "k": that reply was the status, and "k" has one of its own.
    const EndReply killReply = endReply(broker, end);
    if (killReply.failure != OSTREL_OK) reply.failure = killReply.failure;
    return reply;
  }
  if (reply.failure == OSTREL_OK) reply.failure = why;
  return reply;
}

EndReply relayEnded(const Broker& broker, int timeoutMs) {
  return relayEnded(broker, within(timeoutMs));
}

EndReply relayKilled(const Broker& broker, Until until) {
  if (!commandSent(broker, 'k')) {
    EndReply reply;
    reply.failure = OSTREL_BROKER_GONE;
    return reply;
  }
  return endReply(broker, until);
}

EndReply relayKilled(const Broker& broker, int timeoutMs) {
  return relayKilled(broker, within(timeoutMs));
}

}  // namespace ostrel::host

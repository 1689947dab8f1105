#include "host/commands.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <utility>
#include <vector>

#include "common/clock.h"

namespace ostrel::host {
namespace {

constexpr int kPassed = 3;

// Waits until the socket has something to read (or has ended) before `deadline`.
bool readable(int socket, long long deadline) {
  for (;;) {
    const long long left = deadline - monotonicMs();
    if (left <= 0) return false;
    pollfd ready{socket, POLLIN, 0};
    const int result = poll(&ready, 1, static_cast<int>(left));
    if (result > 0) return true;
    if (result < 0 && errno != EINTR) return false;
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

bool commandSent(const Broker& broker, unsigned char command) {
  for (;;) {
    const ssize_t sent = send(broker.socket.get(), &command, 1, MSG_NOSIGNAL);
    if (sent == 1) return true;
    if (sent < 0 && errno == EINTR) continue;
    return false;
  }
}

StartReply startReply(const Broker& broker, int timeoutMs) {
  StartReply reply;
  if (!readable(broker.socket.get(), monotonicMs() + timeoutMs)) {
    reply.failure = OSTREL_NO_REPLY;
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
    got = recvmsg(broker.socket.get(), &message, MSG_CMSG_CLOEXEC);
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
    reply.started = true;
    reply.input = std::move(owned[0]);
    reply.output = std::move(owned[1]);
    reply.error = std::move(owned[2]);
  } else {
    reply.failure = OSTREL_MALFORMED_REPLY;
  }
  return reply;
}

EndReply endReply(const Broker& broker, int timeoutMs) {
  EndReply reply;
  const long long deadline = monotonicMs() + timeoutMs;
  unsigned char bytes[2];
  std::size_t have = 0;
  while (have < sizeof bytes) {
    if (!readable(broker.socket.get(), deadline)) {
      reply.failure = OSTREL_NO_REPLY;
      return reply;
    }
    const ssize_t got = recv(broker.socket.get(), bytes + have, sizeof bytes - have, 0);
    if (got > 0) {
      have += static_cast<std::size_t>(got);
    } else if (got == 0) {
      reply.failure = OSTREL_BROKER_GONE;
      return reply;
    } else if (errno != EINTR) {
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

StartReply relayStarted(const Broker& broker, int timeoutMs) {
  if (!commandSent(broker, 's')) {
    StartReply reply;
    reply.failure = OSTREL_BROKER_GONE;
    return reply;
  }
  return startReply(broker, timeoutMs);
}

EndReply relayEnded(const Broker& broker, int timeoutMs) {
  EndReply reply;
  if (!commandSent(broker, 'e')) {
    reply.failure = OSTREL_BROKER_GONE;
    return reply;
  }
  reply = endReply(broker, timeoutMs);
  if (reply.failure != OSTREL_NO_REPLY) return reply;
  reply = relayKilled(broker);
  if (reply.exited) {
    // It ended just before the "k": that reply was the status, and "k" has one of its own.
    const EndReply killReply = endReply(broker, 5000);
    if (killReply.failure != OSTREL_OK) reply.failure = killReply.failure;
    return reply;
  }
  if (reply.failure == OSTREL_OK) reply.failure = OSTREL_TIMED_OUT;
  return reply;
}

EndReply relayKilled(const Broker& broker, int timeoutMs) {
  if (!commandSent(broker, 'k')) {
    EndReply reply;
    reply.failure = OSTREL_BROKER_GONE;
    return reply;
  }
  return endReply(broker, timeoutMs);
}

}  // namespace ostrel::host

#include "relay/dns/resolve.h"

#include <cerrno>
#include <cstddef>
#include <poll.h>
#include <sys/socket.h>

#include "common/unique_fd.h"
#include "relay/dns/message.h"
#include "relay/net/budget.h"
#include "relay/net/stream.h"

namespace {

using ostrel::Budget;
using ostrel::tavrin::kLargestMessage;
using ostrel::tavrin::kLengthPrefixSize;

constexpr std::uint16_t kAQueryId = 0x5A01;
constexpr std::uint16_t kAaaaQueryId = 0x5A02;

// Writes every byte of message. Sockets are written with send and MSG_NOSIGNAL only: a
// peer that has gone away gives an error here, never SIGPIPE.
bool sent(int fd, const std::vector<std::uint8_t>& message, Budget& budget) {
  std::size_t count = 0;
  while (count < message.size()) {
    const ssize_t result = send(fd, message.data() + count, message.size() - count, MSG_NOSIGNAL);
    if (result > 0) {
      count += static_cast<std::size_t>(result);
    } else if (result == 0) {
      return false;
    } else if (errno == EINTR) {
      continue;
    } else if (errno != EAGAIN || !ostrel::waitedFor(fd, POLLOUT, budget)) {
      return false;
    }
  }
  return true;
}

// The server closing before the first byte of a response is told apart: RFC 7766 lets it
// close after any complete answer, and such a server answers again on a new connection.
// Its close meets a reset instead of the end of input when the next query arrives first.
enum class Response { kAnswered, kClosedBefore, kFailed };

// Reads exactly size bytes into destination. The peer closing or resetting before the first
// byte is closedBefore; later, a failure.
Response received(int fd, std::uint8_t* destination, std::size_t size, Budget& budget) {
  std::size_t count = 0;
  while (count < size) {
    const ssize_t result = recv(fd, destination + count, size - count, 0);
    if (result > 0) {
      count += static_cast<std::size_t>(result);
    } else if (result == 0) {
      return count == 0 ? Response::kClosedBefore : Response::kFailed;
    } else if (errno == EINTR) {
      continue;
    } else if (errno == ECONNRESET && count == 0) {
      return Response::kClosedBefore;
    } else if (errno != EAGAIN || !ostrel::waitedFor(fd, POLLIN, budget)) {
      return Response::kFailed;
    }
  }
  return Response::kAnswered;
}

// Reads one length-prefixed message, prefix included, into buffer. Exactly the announced
// length is read: whatever follows belongs to the next response.
Response answered(int fd, std::vector<std::uint8_t>& buffer, Budget& budget) {
  buffer.assign(kLengthPrefixSize, 0);
  const Response prefix = received(fd, buffer.data(), kLengthPrefixSize, budget);
  if (prefix != Response::kAnswered) return prefix;
  const std::size_t length = (std::size_t{buffer[0]} << 8) | buffer[1];
  if (length > kLargestMessage) return Response::kFailed;
  buffer.resize(kLengthPrefixSize + length);
  return received(fd, buffer.data() + kLengthPrefixSize, length, budget) == Response::kAnswered
             ? Response::kAnswered
             : Response::kFailed;
}

// One query and its response on a connection of its own.
Response answeredAlone(const ostrel::Address& server, std::uint16_t port,
                       const std::vector<std::uint8_t>& query, std::vector<std::uint8_t>& buffer,
                       Budget& budget) {
  const ostrel::UniqueFd fd = ostrel::streamSocket(server);
  if (!fd.valid() || !ostrel::connected(fd.get(), server, port, budget)) return Response::kFailed;
  if (!sent(fd.get(), query, budget)) return Response::kFailed;
  return answered(fd.get(), buffer, budget);
}

}  // namespace

namespace ostrel::tavrin {

std::vector<Address> resolve(const std::vector<Address>& servers, std::string_view name,
                             std::uint16_t port, std::int32_t phaseAllowance,
                             std::int32_t totalAllowance) {
  const std::vector<std::uint8_t> aQuery = dnsQuery(name, RecordType::A, kAQueryId);
  const std::vector<std::uint8_t> aaaaQuery = dnsQuery(name, RecordType::AAAA, kAaaaQueryId);
  if (aQuery.empty() || aaaaQuery.empty() || servers.empty()) return {};

  Budget budget{0, totalAllowance};
  std::vector<std::uint8_t> response;
  for (const Address& server : servers) {
    if (budget.total < 1) return {};
    budget.phase = phaseAllowance;
    const UniqueFd fd = streamSocket(server);  // closed at the end of every pass
    if (!fd.valid() || !connected(fd.get(), server, port, budget)) continue;

    // Strictly one query in flight: AAAA is asked only once the whole A response is in,
    // and only when the A exchange itself worked, whatever its response held.
    if (!sent(fd.get(), aQuery, budget) ||
        answered(fd.get(), response, budget) != Response::kAnswered) {
      continue;
    }
    std::vector<Address> found = dnsAnswer(response, name, RecordType::A, kAQueryId);
    Response aaaa = sent(fd.get(), aaaaQuery, budget) ? answered(fd.get(), response, budget)
                                                      : Response::kFailed;
    // A server that closed after its complete A answer is asked AAAA once more, on a
    // fresh connection, within the same allowances.
    if (aaaa == Response::kClosedBefore) {
      aaaa = answeredAlone(server, port, aaaaQuery, response, budget);
    }
    if (aaaa == Response::kAnswered) {
      const std::vector<Address> v6 = dnsAnswer(response, name, RecordType::AAAA, kAaaaQueryId);
      found.insert(found.end(), v6.begin(), v6.end());
    }
    if (!found.empty()) return found;
  }
  return {};
}

}  // namespace ostrel::tavrin

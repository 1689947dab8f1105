#include "relay/dns/resolve.h"

#include <algorithm>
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

bool spent(const Budget& budget) { return std::min(budget.phase, budget.total) < 1; }

// How one write or read of a message ended. The server closing before the first byte of a
// response is told apart: RFC 7766 lets it close after any complete answer, and such a
// server answers again on a new connection. Its close meets a reset instead of the end of
// input when the next query arrives first.
enum class Io { kDone, kClosedBefore, kClosed, kTimedOut, kTooLong, kFailed };

// Writes every byte of message. Sockets are written with send and MSG_NOSIGNAL only: a
// peer that has gone away gives an error here, never SIGPIPE.
Io sent(int fd, const std::vector<std::uint8_t>& message, Budget& budget) {
  std::size_t count = 0;
  while (count < message.size()) {
    const ssize_t result = send(fd, message.data() + count, message.size() - count, MSG_NOSIGNAL);
    if (result > 0) {
      count += static_cast<std::size_t>(result);
    } else if (result == 0) {
      return Io::kFailed;
    } else if (errno == EINTR) {
      continue;
    } else if (errno != EAGAIN) {
      return errno == EPIPE || errno == ECONNRESET ? Io::kClosed : Io::kFailed;
    } else if (!ostrel::waitedFor(fd, POLLOUT, budget)) {
      return spent(budget) ? Io::kTimedOut : Io::kFailed;
    }
  }
  return Io::kDone;
}

// Reads exactly size bytes into destination. The peer closing or resetting before the first
// byte is closedBefore; later, closed.
Io received(int fd, std::uint8_t* destination, std::size_t size, Budget& budget) {
  std::size_t count = 0;
  while (count < size) {
    const ssize_t result = recv(fd, destination + count, size - count, 0);
    if (result > 0) {
      count += static_cast<std::size_t>(result);
    } else if (result == 0) {
      return count == 0 ? Io::kClosedBefore : Io::kClosed;
    } else if (errno == EINTR) {
      continue;
    } else if (errno == ECONNRESET) {
      return count == 0 ? Io::kClosedBefore : Io::kClosed;
    } else if (errno != EAGAIN) {
      return Io::kFailed;
    } else if (!ostrel::waitedFor(fd, POLLIN, budget)) {
      return spent(budget) ? Io::kTimedOut : Io::kFailed;
    }
  }
  return Io::kDone;
}

// Reads one length-prefixed message, prefix included, into buffer. Exactly the announced
// length is read: whatever follows belongs to the next response.
Io answered(int fd, std::vector<std::uint8_t>& buffer, Budget& budget) {
  buffer.assign(kLengthPrefixSize, 0);
  const Io prefix = received(fd, buffer.data(), kLengthPrefixSize, budget);
  if (prefix != Io::kDone) return prefix;
  const std::size_t length = (std::size_t{buffer[0]} << 8) | buffer[1];
  if (length > kLargestMessage) return Io::kTooLong;
  buffer.resize(kLengthPrefixSize + length);
  const Io message = received(fd, buffer.data() + kLengthPrefixSize, length, budget);
  return message == Io::kClosedBefore ? Io::kClosed : message;
}

// One query and its response on a connection of its own.
Io answeredAlone(const ostrel::Address& server, std::uint16_t port,
                 const std::vector<std::uint8_t>& query, std::vector<std::uint8_t>& buffer,
                 Budget& budget) {
  const ostrel::UniqueFd fd = ostrel::streamSocket(server);
  if (!fd.valid() || !ostrel::connected(fd.get(), server, port, budget)) return Io::kFailed;
  const Io out = sent(fd.get(), query, budget);
  return out == Io::kDone ? answered(fd.get(), buffer, budget) : out;
}

using ostrel::tavrin::DnsReading;
using ostrel::tavrin::DnsVerdict;
using ostrel::tavrin::RecordType;
using ostrel::tavrin::ServerCause;
using ostrel::tavrin::ServerReport;

void failedExchange(ServerReport& report, Io io, RecordType query, int error,
                    const std::vector<std::uint8_t>& buffer) {
  report.query = query;
  report.error = error;
  switch (io) {
    case Io::kClosedBefore:
    case Io::kClosed: report.cause = ServerCause::kClosed; break;
    case Io::kTimedOut: report.cause = ServerCause::kNoReply; break;
    case Io::kTooLong:
      report.cause = ServerCause::kTooLong;
      report.value = static_cast<std::uint16_t>((buffer[0] << 8) | buffer[1]);
      break;
    case Io::kDone:
    case Io::kFailed: report.cause = ServerCause::kFailed; break;
  }
}

void failedConnect(ServerReport& report, int error) {
  report.error = error;
  report.cause = error == ECONNREFUSED ? ServerCause::kRefused
                 : error == ETIMEDOUT  ? ServerCause::kNoConnection
                                       : ServerCause::kUnreachable;
}

void answeredWith(ServerReport& report, RecordType query, const DnsReading& reading) {
  report.cause = ServerCause::kAnswer;
  report.query = query;
  report.verdict = reading.verdict;
  report.value = reading.value;
}

// The relay's resolution; `reports`, when given, gets what each server did.
std::vector<ostrel::Address> resolved(const std::vector<ostrel::Address>& servers,
                                      std::string_view name, std::uint16_t port,
                                      std::int32_t phaseAllowance, std::int32_t totalAllowance,
                                      std::vector<ServerReport>* reports) {
  using namespace ostrel::tavrin;
  const std::vector<std::uint8_t> aQuery = dnsQuery(name, RecordType::A, kAQueryId);
  const std::vector<std::uint8_t> aaaaQuery = dnsQuery(name, RecordType::AAAA, kAaaaQueryId);
  if (aQuery.empty() || aaaaQuery.empty() || servers.empty()) return {};

  Budget budget{0, totalAllowance};
  std::vector<std::uint8_t> response;
  for (const ostrel::Address& server : servers) {
    ServerReport* report = nullptr;
    if (reports != nullptr) report = &reports->emplace_back(ServerReport{.server = server});
    if (budget.total < 1) return {};
    budget.phase = phaseAllowance;
    const auto waited = [&] { return phaseAllowance - budget.phase; };
    const ostrel::UniqueFd fd = ostrel::streamSocket(server);  // closed at the end of every pass
    if (!fd.valid()) {
      if (report != nullptr)
        *report = {.server = server, .cause = ServerCause::kNoSocket, .error = errno};
      continue;
    }
    if (const int error = ostrel::connectionError(fd.get(), server, port, budget); error != 0) {
      if (report != nullptr) {
        failedConnect(*report, error);
        report->waited = waited();
      }
      continue;
    }

    // Strictly one query in flight: AAAA is asked only once the whole A response is in,
    // and only when the A exchange itself worked, whatever its response held.
    Io a = sent(fd.get(), aQuery, budget);
    if (a == Io::kDone) a = answered(fd.get(), response, budget);
    if (a != Io::kDone) {
      if (report != nullptr) {
        failedExchange(*report, a, RecordType::A, errno, response);
        report->waited = waited();
      }
      continue;
    }
    DnsReading aReading = dnsRead(response, name, RecordType::A, kAQueryId);
    std::vector<ostrel::Address> found = std::move(aReading.addresses);
    Io aaaa = sent(fd.get(), aaaaQuery, budget);
    if (aaaa == Io::kDone) aaaa = answered(fd.get(), response, budget);
    // A server that closed after its complete A answer is asked AAAA once more, on a
    // fresh connection, within the same allowances.
    if (aaaa == Io::kClosedBefore) {
      aaaa = answeredAlone(server, port, aaaaQuery, response, budget);
    }
    const int aaaaError = errno;
    DnsReading aaaaReading;
    if (aaaa == Io::kDone) {
      aaaaReading = dnsRead(response, name, RecordType::AAAA, kAaaaQueryId);
      found.insert(found.end(), aaaaReading.addresses.begin(), aaaaReading.addresses.end());
    }
    if (!found.empty()) {
      if (report != nullptr) report->cause = ServerCause::kAnswered;
      return found;
    }
    if (report == nullptr) continue;
    report->waited = waited();
    if (aReading.verdict != DnsVerdict::kNoRecord) {
      answeredWith(*report, RecordType::A, aReading);
    } else if (aaaa != Io::kDone) {
      failedExchange(*report, aaaa, RecordType::AAAA, aaaaError, response);
    } else {
      // Both proper: NODATA when neither had a record, or the AAAA answer's rule.
      answeredWith(*report, RecordType::AAAA, aaaaReading);
    }
  }
  return {};
}

}  // namespace

namespace ostrel::tavrin {

std::vector<Address> resolve(const std::vector<Address>& servers, std::string_view name,
                             std::uint16_t port, std::int32_t phaseAllowance,
                             std::int32_t totalAllowance) {
  return resolved(servers, name, port, phaseAllowance, totalAllowance, nullptr);
}

Resolution resolveExplained(const std::vector<Address>& servers, std::string_view name,
                            std::uint16_t port, std::int32_t phaseAllowance,
                            std::int32_t totalAllowance) {
  Resolution resolution;
  resolution.addresses =
      resolved(servers, name, port, phaseAllowance, totalAllowance, &resolution.servers);
  return resolution;
}

}  // namespace ostrel::tavrin

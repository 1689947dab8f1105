#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "common/unique_fd.h"
#include "check/checks.h"
#include "relay/dns/message.h"
#include "relay/limits.h"
#include "relay/net/stream.h"

namespace ostrel::check {

using namespace ostrel::tavrin;

namespace {

constexpr std::uint16_t kProbeId = 0x5A03;
constexpr int kProbeWaitMs = 1000;

}  // namespace

// The relay never uses UDP; this one query only tells a nameserver that serves UDP alone
// from one that serves nothing.
bool answersOverUdp(const Address& server, std::string_view host) {
  const std::vector<std::uint8_t> query = dnsQuery(host, RecordType::A, kProbeId);
  if (query.empty()) return false;
  sockaddr_storage storage{};
  const socklen_t length = socketAddress(server, kNameserverPort, storage);
  const UniqueFd fd(socket(storage.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
  if (!fd.valid()) return false;
  // Connected, so that an ICMP refusal ends the wait at once.
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&storage), length) != 0) return false;
  if (send(fd.get(), query.data() + kLengthPrefixSize, query.size() - kLengthPrefixSize,
           MSG_NOSIGNAL) < 0) {
    return false;
  }
  pollfd watched{fd.get(), POLLIN, 0};
  int ready = 0;
  do {
    ready = poll(&watched, 1, kProbeWaitMs);
  } while (ready < 0 && errno == EINTR);
  if (ready != 1) return false;
  std::vector<std::uint8_t> framed(kLargestFramed);
  const ssize_t got = recv(fd.get(), framed.data() + kLengthPrefixSize, kLargestMessage, 0);
  if (got <= 0) return false;
  framed.resize(kLengthPrefixSize + static_cast<std::size_t>(got));
  framed[0] = static_cast<std::uint8_t>(got >> 8);
  framed[1] = static_cast<std::uint8_t>(got & 0xFF);
  // Any response to this query counts, whatever it says about the name.
  switch (dnsRead(framed, host, RecordType::A, kProbeId).verdict) {
    case DnsVerdict::kBadName:
    case DnsVerdict::kFraming:
    case DnsVerdict::kOtherId:
    case DnsVerdict::kNotResponse: return false;
    default: return true;
  }
}

}  // namespace ostrel::check

// Name resolution over TCP, without the platform resolver.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "relay/address.h"
#include "relay/dns/message.h"

namespace ostrel::tavrin {

// The A then AAAA addresses of name from the first server that yields any, asking each
// server in turn on one connection within a fresh phase allowance and the shared total. A
// server that closes cleanly after its complete A answer is asked AAAA once more on a
// second connection, within the same allowances.
std::vector<Address> resolve(const std::vector<Address>& servers, std::string_view name,
                             std::uint16_t port, std::int32_t phaseAllowance,
                             std::int32_t totalAllowance);

// Why a server yielded no address, for `ostrel-host --check`; the relay says nothing.
enum class ServerCause : std::uint8_t {
  kAnswered,      // it gave addresses
  kNotTried,      // the total allowance ran out before its turn
  kNoSocket,      // no socket could be made (`error`)
  kRefused,       // the connection was refused
  kUnreachable,   // the connect failed otherwise (`error`)
  kNoConnection,  // the connect did not complete within the allowance
  kClosed,        // the server closed the connection before its answer was complete
  kNoReply,       // no (complete) answer within the allowance
  kTooLong,       // a length prefix (`value`) above the largest message
  kFailed,        // sending or receiving failed otherwise (`error`)
  kAnswer,        // the answer says why (`verdict`, `value`): NXDOMAIN, NODATA or a rule
};

struct ServerReport {
  Address server;
  ServerCause cause = ServerCause::kNotTried;
  RecordType query = RecordType::A;  // the query the cause concerns
  DnsVerdict verdict = DnsVerdict::kNoRecord;
  std::uint16_t value = 0;
  int error = 0;
  std::int32_t waited = 0;  // milliseconds of this server's phase allowance spent
};

struct Resolution {
  std::vector<Address> addresses;
  std::vector<ServerReport> servers;  // one per server asked or passed over, in order
};

// resolve, reporting what each server did.
Resolution resolveExplained(const std::vector<Address>& servers, std::string_view name,
                            std::uint16_t port, std::int32_t phaseAllowance,
                            std::int32_t totalAllowance);

}  // namespace ostrel::tavrin

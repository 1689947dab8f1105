// The one HTTPS request/answer exchange with the service.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "relay/address.h"
#include "relay/tls/response.h"

struct ssl_ctx_st;

namespace ostrel::tavrin {

// Posts the request record to host at address:port over TLS 1.3 and returns the 409-byte
// answer body of a strictly formed, cleanly closed response; empty on any failure.
std::vector<std::uint8_t> exchange(const Address& address, std::string_view host,
                                   const std::shared_ptr<ssl_ctx_st>& context,
                                   const std::vector<std::uint8_t>& request, std::uint16_t port,
                                   std::int32_t phaseAllowance, std::int32_t totalAllowance);

// Where an exchange stopped, for `ostrel-host --check --request` to explain; the relay
// itself tests only for the answer.
enum class ExchangeStop : std::uint8_t {
  kAnswered,
  kRefusedRequest,  // no context, or a request of another size
  kSocket,
  kConnect,
  kSetUp,      // the TLS connection object
  kHandshake,  // including the certificate checks
  kSend,
  kReceive,  // before the head and the 409-byte body were in
  kJudged,   // the response read is not a proper answer
  kClose,    // no clean close after the answer
};

struct ExchangeTrace {
  ExchangeStop stop = ExchangeStop::kRefusedRequest;
  int error = 0;                   // errno of socket or connect; ETIMEDOUT: allowance spent
  int tlsError = 0;                // SSL_get_error of the failed TLS call; 0 for a byte too many
  unsigned long libraryError = 0;  // the library's first queued error for it
  long verifyResult = 0;           // the certificate verdict after the handshake
  bool allowanceSpent = false;     // the step's wait ran out of allowance
  std::string version;             // the protocol negotiated
  Response response;               // every byte of the response read
  std::vector<std::uint8_t> answer;
};

// exchange, on a socket of any number (the relay insists on descriptor 3), reporting where
// it stopped and why.
ExchangeTrace exchangeTraced(const Address& address, std::string_view host,
                             const std::shared_ptr<ssl_ctx_st>& context,
                             const std::vector<std::uint8_t>& request, std::uint16_t port,
                             std::int32_t phaseAllowance, std::int32_t totalAllowance);

}  // namespace ostrel::tavrin

/*
 * Carries out one real exchange with the service and retells its trace as a list of findings, in
 * the order dns, tcp, tls, post, head, body, close. exchangeCarried resolves the host, runs the
 * exchange once against the first address and passes the trace to the step functions. These do no
 * network work: they infer from the point where the trace stopped which steps succeeded. The list
 * ends at the first failed step, so a later step function can rely on the earlier ones having
 * passed.
 */
#include <cstring>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "check/checks.h"
#include "ostrel/config.h"
#include "relay/dns/resolve.h"
#include "relay/limits.h"
#include "relay/tls/answer_head.h"
#include "relay/tls/exchange.h"

namespace ostrel::check {

using namespace ostrel::tavrin;  // the relay's ports, allowances and response rules

namespace {

// Bytes the service sent, quoted for one line: printable ASCII kept, the rest escaped.
std::string quoted(std::string_view bytes) {
  // The limit counts input bytes, not output characters: 80 bytes that all need escaping become
  // 320 characters between the quotes.
  constexpr std::size_t kMost = 80;
  std::string text = "\"";
  for (const char c : bytes.substr(0, kMost)) {
    // Plain char may be signed, so without the cast a byte such as 0xE9 could turn negative, and
    // its shifted value would index outside kHex.
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F && c != '"' && c != '\\') {
      text += c;
    } else {
      static const char kHex[] = "0123456789abcdef";
      // The high four bits give the first digit and the low four the second: a carriage return,
      // 0x0D, becomes \x0d. Quotes and backslashes are escaped too, which keeps the quoted text
      // unambiguous.
      text += "\\x";
      text += kHex[byte >> 4];
      text += kHex[byte & 0xF];
    }
  }
  return text + (bytes.size() > kMost ? "\"..." : "\"");
}

// Zero stands for no recorded error, and OpenSSL returns null for a code without a registered
// reason. Both give the fallback text, so no null pointer reaches a std::string.
std::string libraryReason(unsigned long error) {
  const char* reason = error != 0 ? ERR_reason_error_string(error) : nullptr;
  return reason != nullptr ? reason : "no reason given";
}

// OpenSSL can report a connection that ends without close_notify in two ways, as a system call
// error or as a protocol error with the unexpected EOF reason, so both are matched.
bool endedWithoutAlert(const ExchangeTrace& trace) {
  return trace.tlsError == SSL_ERROR_SYSCALL ||
         (trace.tlsError == SSL_ERROR_SSL &&
          ERR_GET_REASON(trace.libraryError) == SSL_R_UNEXPECTED_EOF_WHILE_READING);
}

// What ended a read that stopped the exchange.
std::string readEnding(const ExchangeTrace& trace) {
  // Spent time is tested before the TLS error, so a read cut off by the allowance is reported as
  // such whatever tlsError holds.
  if (trace.allowanceSpent) {
    return "nothing more within the exchange's allowance of " + std::to_string(kExchangeTotal) +
           " ms";
  }
  if (trace.tlsError == SSL_ERROR_ZERO_RETURN) return "the TLS close alert";
  if (endedWithoutAlert(trace)) return "the end of the connection, without a TLS close alert";
  return "a failed read (" + libraryReason(trace.libraryError) + ")";
}

std::string headRuleBroken(const HeadVerdict& verdict) {
  switch (verdict.rule) {
    // An accepted head breaks no rule; it leaves the switch and gets the general text, as a value
    // without a case would.
    case HeadRule::kAccepted: break;
    case HeadRule::kNoBlankLine: return "the head does not end with a blank line";
    case HeadRule::kStatusLine:
      return "the status line is " + quoted(verdict.line) + ": the relay accepts only HTTP/1.1 200";
    case HeadRule::kNoColon:
      return "the header line " + quoted(verdict.line) +
             " has no colon (folded lines are refused too)";
    case HeadRule::kLengthValue:
      return "the header " + quoted(verdict.line) +
             " announces another length: " + "Content-Length must be 409";
    case HeadRule::kSecondLength:
      return "a second Content-Length, " + quoted(verdict.line) + ": exactly one is required";
    case HeadRule::kTransferEncoding:
      return "the header " + quoted(verdict.line) +
             ": Transfer-Encoding is refused whatever its value; send Content-Length: 409";
    case HeadRule::kNoLength: return "no Content-Length: Content-Length: 409 is required";
  }
  return "the head is refused";
}

// Looks for the two stops that precede a connection; a stop at another point counts as connected.
// The caller must therefore sort out kRefusedRequest beforehand, or it would be shown as a
// connection made.
Finding tcpStep(const ExchangeTrace& trace, const Address& address) {
  const std::string target = addressText(address) + " port " + std::to_string(kServicePort);
  if (trace.stop == ExchangeStop::kSocket) {
    return failed("exchange tcp: no socket (" + std::string(std::strerror(trace.error)) + ")");
  }
  if (trace.stop == ExchangeStop::kConnect) {
    // A timeout is worded with the phase allowance in milliseconds, while other errors keep the
    // system's own text.
    if (trace.error == ETIMEDOUT) {
      return failed("exchange tcp: no connection to " + target + " within " +
                    std::to_string(kExchangePhase) + " ms");
    }
    return failed("exchange tcp: no connection to " + target + " (" + std::strerror(trace.error) +
                  ")");
  }
  return passed("exchange tcp: connected to " + target);
}

Finding tlsStep(const ExchangeTrace& trace, const std::string& host) {
  if (trace.stop == ExchangeStop::kSetUp) return failed("exchange tls: cannot set up a connection");
  // The caller has already returned on a TCP failure, so a stop other than kSetUp or kHandshake
  // lies beyond the handshake.
  if (trace.stop != ExchangeStop::kHandshake) {
    return passed("exchange tls: " + trace.version + " with " + host +
                  ", certificate and host name verified");
  }
  // A rejected certificate also makes the handshake fail, so the verification result is examined
  // before the timeout and the library's general reason, which would hide the real cause.
  if (trace.verifyResult != X509_V_OK) {
    return failed("exchange tls: the certificate of " + host + " is not accepted (" +
                  X509_verify_cert_error_string(trace.verifyResult) + ")");
  }
  if (trace.allowanceSpent) {
    return failed("exchange tls: no reply to the TLS handshake within " +
                  std::to_string(kExchangePhase) + " ms");
  }
  return failed("exchange tls: no TLS 1.3 handshake with " + host + " (" +
                libraryReason(trace.libraryError) + ")");
}

// The lines after the handshake: the request, the head, the body and the close.
std::vector<Finding> responseSteps(const ExchangeTrace& trace, std::size_t requestSize) {
  std::vector<Finding> steps;
  // A failed send is the one stop here at which the request cannot be reported as sent; the stops
  // tested after it come later in the exchange.
  if (trace.stop == ExchangeStop::kSend) {
    steps.push_back(failed(
        "exchange post: sending the request failed (" +
        (trace.allowanceSpent ? "the allowance ran out" : libraryReason(trace.libraryError)) +
        ")"));
    return steps;
  }
  steps.push_back(passed("exchange post: POST / with the " + std::to_string(requestSize) +
                         "-byte request sent"));

  const Response& response = trace.response;
  const std::string received = std::to_string(response.buffer.size());
  // Past this block either the exchange was answered or headEnd holds a value. The later uses of
  // *response.headEnd depend on that.
  if (trace.stop != ExchangeStop::kAnswered && !response.headEnd) {
    if (trace.stop == ExchangeStop::kReceive) {
      steps.push_back(failed("exchange head: " + received + " bytes without the blank line that " +
                             "ends a head, then " + readEnding(trace) +
                             (response.buffer.empty() ? "" : ": " + quoted(response.buffer))));
    } else {
      steps.push_back(failed("exchange head: no blank line within the first " +
                             std::to_string(kHeadSearchLimit) + " bytes"));
    }
    return steps;
  }
  const std::string_view all(response.buffer);
  // The trace does not say whether the head or the body caused the stop, so the head is judged
  // again here. If it is accepted, the fault must lie in what follows.
  if (trace.stop != ExchangeStop::kAnswered) {
    const std::string_view head = all.substr(0, *response.headEnd);
    const HeadVerdict verdict = headVerdict(head);
    if (verdict.rule != HeadRule::kAccepted) {
      steps.push_back(failed("exchange head: refused: " + headRuleBroken(verdict)));
      return steps;
    }
  }
  steps.push_back(passed("exchange head: status 200 and Content-Length: 409"));

  // The buffer holds head and body together, so the head's length is subtracted: 160 bytes with
  // headEnd at 60 leave a body of 100. For an answered exchange the required size is used and
  // headEnd is not read.
  const std::size_t body = trace.stop == ExchangeStop::kAnswered
                               ? kAnswerSize
                               : response.buffer.size() - *response.headEnd;
  const std::string required = ": the relay requires exactly " + std::to_string(kAnswerSize);
  if (trace.stop == ExchangeStop::kReceive) {
    steps.push_back(failed("exchange body: " + std::to_string(body) + " bytes, then " +
                           readEnding(trace) + required));
    return steps;
  }
  // The head was accepted just above, so a stop at kJudged is put down to the number of body bytes
  // that came with it.
  if (trace.stop == ExchangeStop::kJudged) {
    steps.push_back(failed("exchange body: " + std::to_string(body) +
                           " bytes arrived with the head" + required));
    return steps;
  }
  steps.push_back(passed("exchange body: " + std::to_string(kAnswerSize) + " bytes"));

  if (trace.stop == ExchangeStop::kClose) {
    // A tlsError of zero is worded as surplus data and not as a failed close, so it is tested
    // before the branches that explain an error.
    if (trace.tlsError == 0) {
      steps.push_back(failed("exchange close: more bytes follow the " +
                             std::to_string(kAnswerSize) + "-byte body" + required +
                             ", then the TLS close alert"));
    } else if (trace.allowanceSpent) {
      steps.push_back(
          failed("exchange close: no TLS close alert after the body within the "
                 "exchange's allowance of " +
                 std::to_string(kExchangeTotal) +
                 " ms: the service must close the connection after the answer"));
    } else if (endedWithoutAlert(trace)) {
      steps.push_back(
          failed("exchange close: no clean TLS close: the connection ended without "
                 "a TLS close alert after the body"));
    } else {
      steps.push_back(failed("exchange close: no clean TLS close after the body (" +
                             libraryReason(trace.libraryError) + ")"));
    }
    return steps;
  }
  steps.push_back(
      passed("exchange close: the TLS close alert follows the body: the relay would "
             "answer"));
  return steps;
}

}  // namespace

std::vector<Finding> exchangeCarried(const std::vector<Address>& servers,
                                     const std::shared_ptr<ssl_ctx_st>& context,
                                     const std::vector<std::uint8_t>& request) {
  const std::string host(config::kServiceHost);
  std::vector<Finding> steps;
  // Resolves anew instead of taking addresses from an earlier check, so the result can differ from
  // that check's; the failure text says "this time" for that reason.
  const std::vector<Address> addresses =
      resolve(servers, config::kServiceHost, kNameserverPort, kResolvePhase, kResolveTotal);
  if (addresses.empty()) {
    steps.push_back(failed("exchange dns: no address for " + host + " this time"));
    return steps;
  }
  steps.push_back(passed("exchange dns: " + host + " is " + addressText(addresses.front())));

  // Sent for real: the service sees one request.
  const ExchangeTrace trace = exchangeTraced(addresses.front(), config::kServiceHost, context,
                                             request, kServicePort, kExchangePhase, kExchangeTotal);
  // This stop must be handled before tcpStep, which would take it for a successful connection.
  if (trace.stop == ExchangeStop::kRefusedRequest) {
    steps.push_back(failed("exchange: the relay would not post this request"));
    return steps;
  }
  steps.push_back(tcpStep(trace, addresses.front()));
  if (!steps.back().ok) return steps;
  steps.push_back(tlsStep(trace, host));
  if (!steps.back().ok) return steps;
  // The request size is passed for the wording of the post line; the steps are moved out of the
  // temporary vector, which is not used afterwards.
  for (Finding& step : responseSteps(trace, request.size()))
    steps.push_back(std::move(step));
  return steps;
}

}  // namespace ostrel::check

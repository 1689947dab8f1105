#include <cstdio>
#include <cstring>

#include "check/checks.h"
#include "ostrel/config.h"
#include "relay/dns/resolve.h"
#include "relay/limits.h"

namespace ostrel::check {

using namespace ostrel::tavrin;  // the relay's ports and allowances

namespace {

const std::string kElsewhere = "fix that nameserver, or name another in /etc/resolv.conf";

std::string queryText(RecordType type) { return type == RecordType::A ? "A" : "AAAA"; }

std::string hex16(std::uint16_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%04x", value);
  return text;
}

// The rule of the relay's reader that a response breaks.
std::string ruleBroken(const ServerReport& report) {
  const std::string value = std::to_string(report.value);
  switch (report.verdict) {
    case DnsVerdict::kFraming:
      return "its length prefix does not match it, or it is shorter than a DNS header";
    case DnsVerdict::kOtherId: return "its ID " + hex16(report.value) + " is not the query's";
    case DnsVerdict::kNotResponse: return "its QR bit is clear: it is not a response";
    case DnsVerdict::kOtherOpcode: return "its OPCODE is not that of a standard query";
    case DnsVerdict::kTruncated:
      return "it is truncated (TC set), and the relay does not ask again";
    case DnsVerdict::kQuestionCount:
      return "it carries " + value + " questions where 1 is required";
    case DnsVerdict::kOtherQuestion: return "its question is not the one asked";
    case DnsVerdict::kBadRecord:
      return "an answer record runs past the message or has a malformed name";
    case DnsVerdict::kRecordSize:
      return "an " + queryText(report.query) + " record carries " + value + " bytes where " +
             (report.query == RecordType::A ? "4" : "16") + " are required";
    case DnsVerdict::kServerError: return "it reports RCODE " + value;
    default: return "it is refused";
  }
}

std::string rcodeName(std::uint16_t rcode) {
  switch (rcode) {
    case 1: return " (FORMERR)";
    case 2: return " (SERVFAIL)";
    case 4: return " (NOTIMP)";
    case 5: return " (REFUSED)";
    default: return "";
  }
}

// One line for a server that gave no address: what it did and the remedy that fits.
Finding serverFailed(const ServerReport& report, const std::string& host) {
  const std::string server = addressText(report.server);
  const std::string query = "the " + queryText(report.query) + " query for " + host;
  const std::string waited = std::to_string(report.waited) + " ms";
  const std::string tcp = server + " port " + std::to_string(kNameserverPort);
  switch (report.cause) {
    case ServerCause::kAnswered: break;
    case ServerCause::kNotTried:
      return failed("dns: " + server + " not asked: the " + std::to_string(kResolveTotal) +
                    " ms allowance for all nameservers ran out before its turn: remove the "
                    "nameservers that do not answer from /etc/resolv.conf");
    case ServerCause::kNoSocket:
      return failed("dns: no socket for " + server + " (" + std::strerror(report.error) + ")");
    case ServerCause::kRefused:
      if (answersOverUdp(report.server, host)) {
        return failed("dns: " + server + " answers over UDP but refuses TCP port " +
                      std::to_string(kNameserverPort) +
                      ": the relay asks over TCP only: enable TCP on that nameserver, or name "
                      "one that serves TCP in /etc/resolv.conf");
      }
      return failed("dns: " + tcp + " refused the connection: no nameserver listens there: " +
                    "name a running one in /etc/resolv.conf");
    case ServerCause::kNoConnection:
      if (answersOverUdp(report.server, host)) {
        return failed("dns: " + server + " answers over UDP but no TCP connection to port " +
                      std::to_string(kNameserverPort) + " completed within " + waited +
                      ": the relay asks over TCP only: let TCP through to that nameserver, or "
                      "name one that serves TCP in /etc/resolv.conf");
      }
      return failed("dns: no connection to " + tcp + " within " + waited +
                    ": let this machine reach it, or name a reachable nameserver in "
                    "/etc/resolv.conf");
    case ServerCause::kUnreachable:
      return failed("dns: cannot connect to " + tcp + " (" + std::strerror(report.error) +
                    "): let this machine reach it, or name a reachable nameserver in "
                    "/etc/resolv.conf");
    case ServerCause::kClosed:
      return failed("dns: " + server + " closed the connection before its answer to " + query +
                    " was complete: " + kElsewhere);
    case ServerCause::kNoReply:
      return failed("dns: " + server + " did not answer " + query + " within " + waited + ": " +
                    kElsewhere);
    case ServerCause::kTooLong:
      return failed("dns: " + server + "'s answer to " + query + " is refused: its length " +
                    std::to_string(report.value) + " is above " + std::to_string(kLargestMessage) +
                    " bytes: " + kElsewhere);
    case ServerCause::kFailed:
      return failed("dns: " + query + " to " + server + " failed (" + std::strerror(report.error) +
                    "): " + kElsewhere);
    case ServerCause::kAnswer:
      if (report.verdict == DnsVerdict::kNameError) {
        return failed("dns: " + server + " answers that " + host +
                      " does not exist (NXDOMAIN): publish the name, or build ostrel with "
                      "-DOSTREL_SERVICE_HOST=NAME");
      }
      if (report.verdict == DnsVerdict::kNoRecord) {
        return failed("dns: " + server + " answers that " + host +
                      " has neither an A nor an AAAA record (NODATA): publish an address for it");
      }
      if (report.verdict == DnsVerdict::kServerError) {
        return failed("dns: " + server + " answers " + query + " with RCODE " +
                      std::to_string(report.value) + rcodeName(report.value) + ": " + kElsewhere);
      }
      return failed("dns: " + server + "'s answer to " + query +
                    " is refused: " + ruleBroken(report) + ": " + kElsewhere);
  }
  return failed("dns: " + server + " gave no address for " + host + ": " + kElsewhere);
}

}  // namespace

std::vector<Finding> serviceResolved(const std::vector<Address>& servers,
                                     std::vector<Address>& addresses) {
  const std::string host(config::kServiceHost);
  if (servers.empty()) return {failed("dns: " + host + " not tried: no usable nameserver")};
  const Resolution resolution = tavrin::resolveExplained(
      servers, config::kServiceHost, kNameserverPort, kResolvePhase, kResolveTotal);
  addresses = resolution.addresses;
  if (resolution.servers.empty()) {
    return {
        failed("dns: " + host +
               " is not a name the relay can ask for: rebuild with -DOSTREL_SERVICE_HOST=NAME")};
  }
  if (addresses.empty()) {
    std::vector<Finding> findings;
    for (const ServerReport& report : resolution.servers)
      findings.push_back(serverFailed(report, host));
    return findings;
  }
  std::string list;
  for (const Address& address : addresses)
    list += (list.empty() ? "" : ", ") + addressText(address);
  return {passed("dns: " + host + " is " + list)};
}

}  // namespace ostrel::check

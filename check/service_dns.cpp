/*
 * Resolves the service's host name through the configured nameservers and turns the per-server
 * reports into findings with a cause and a remedy. serviceResolved makes one pass over the whole
 * list, as an exchange would, and hands the addresses back to its caller. It then asks the
 * answering server again by itself to time it, and asks the servers after it, which the first pass
 * did not reach. serverFault words a failure, costText states the delay it causes, and faultLine
 * joins them.
 */
#include <cstdio>
#include <cstring>

#include "check/checks.h"
#include "common/clock.h"
#include "ostrel/config.h"
#include "relay/dns/resolve.h"
#include "relay/limits.h"

namespace ostrel::check {

using namespace ostrel::tavrin;  // the relay's ports and allowances

namespace {

const std::string kElsewhere = "fix that nameserver, or name another in /etc/resolv.conf";
// An answer this slow costs every exchange a noticeable share of the relay's allowance.
constexpr long long kSlowAnswerMs = 1000;

std::string queryText(RecordType type) { return type == RecordType::A ? "A" : "AAAA"; }

// The text needs six characters and a terminator, which fit in the eight bytes; 0x1a becomes
// 0x001a.
std::string hex16(std::uint16_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%04x", value);
  return text;
}

// The rule of the relay's reader that a response breaks.
std::string ruleBroken(const ServerReport& report) {
  // What value holds depends on the verdict: the ID received, a question count, a record's size in
  // bytes or an RCODE. The cases that print it each give it their own wording.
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

// Gives a suffix with its own leading space, so that an RCODE without a name here adds nothing to
// the line. RCODE 3 is absent because serverFault words kNameError separately as NXDOMAIN.
std::string rcodeName(std::uint16_t rcode) {
  switch (rcode) {
    case 1: return " (FORMERR)";
    case 2: return " (SERVFAIL)";
    case 4: return " (NOTIMP)";
    case 5: return " (REFUSED)";
    default: return "";
  }
}

// What a server that gave no address did, and the remedy that fits.
struct Fault {
  std::string what;
  std::string remedy;
};

// Chooses by cause, and for a complete answer by verdict as well. This can touch the network: for
// a refused or uncompleted TCP connection it sends a UDP query to tell a server without TCP from
// one that does not respond, which can add about a second of waiting.
Fault serverFault(const ServerReport& report, const std::string& host) {
  const std::string server = addressText(report.server);
  const std::string query = "the " + queryText(report.query) + " query for " + host;
  const std::string waited = std::to_string(report.waited) + " ms";
  const std::string tcp = server + " port " + std::to_string(kNameserverPort);
  const std::string reach =
      "let this machine reach it, or name a reachable nameserver in "
      "/etc/resolv.conf";
  switch (report.cause) {
    // An answered report is no fault, so it leaves the switch for the general wording at the end.
    case ServerCause::kAnswered: break;
    case ServerCause::kNotTried:
      return {server + " not asked: the " + std::to_string(kResolveTotal) +
                  " ms allowance for all nameservers ran out before its turn",
              "remove the nameservers that do not answer from /etc/resolv.conf"};
    case ServerCause::kNoSocket:
      return {"no socket for " + server + " (" + std::strerror(report.error) + ")", kElsewhere};
    case ServerCause::kRefused:
      // A UDP reply proves that a nameserver runs at this address, so the remedy becomes enabling
      // TCP there instead of finding a running server.
      if (answersOverUdp(report.server, host)) {
        return {
            server + " answers over UDP but refuses TCP port " + std::to_string(kNameserverPort),
            "the relay asks over TCP only: enable TCP on that nameserver, or name one that "
            "serves TCP in /etc/resolv.conf"};
      }
      return {tcp + " refused the connection",
              "no nameserver listens there: name a running one in /etc/resolv.conf"};
    case ServerCause::kNoConnection:
      if (answersOverUdp(report.server, host)) {
        return {server + " answers over UDP but no TCP connection to port " +
                    std::to_string(kNameserverPort) + " completed within " + waited,
                "the relay asks over TCP only: let TCP through to that nameserver, or name one "
                "that serves TCP in /etc/resolv.conf"};
      }
      return {"no connection to " + tcp + " within " + waited, reach};
    case ServerCause::kUnreachable:
      return {"cannot connect to " + tcp + " (" + std::strerror(report.error) + ")", reach};
    case ServerCause::kClosed:
      return {server + " closed the connection before its answer to " + query + " was complete",
              kElsewhere};
    case ServerCause::kNoReply:
      return {server + " did not answer " + query + " within " + waited, kElsewhere};
    case ServerCause::kTooLong:
      return {server + "'s answer to " + query + " is refused: its length " +
                  std::to_string(report.value) + " is above " + std::to_string(kLargestMessage) +
                  " bytes",
              kElsewhere};
    case ServerCause::kFailed:
      return {query + " to " + server + " failed (" + std::strerror(report.error) + ")",
              kElsewhere};
    case ServerCause::kAnswer:
      // The three verdicts tested here concern the name or the server's own status and have their
      // own wording. The remaining ones are breaches of the message format, which ruleBroken
      // describes.
      if (report.verdict == DnsVerdict::kNameError) {
        return {server + " answers that " + host + " does not exist (NXDOMAIN)",
                "publish the name, or build ostrel with -DOSTREL_SERVICE_HOST=NAME"};
      }
      if (report.verdict == DnsVerdict::kNoRecord) {
        return {server + " answers that " + host + " has neither an A nor an AAAA record (NODATA)",
                "publish an address for it"};
      }
      if (report.verdict == DnsVerdict::kServerError) {
        return {server + " answers " + query + " with RCODE " + std::to_string(report.value) +
                    rcodeName(report.value),
                kElsewhere};
      }
      return {server + "'s answer to " + query + " is refused: " + ruleBroken(report), kElsewhere};
  }
  return {server + " gave no address for " + host, kElsewhere};
}

// The cost, when given, stands between the fault and the remedy: "dns: fault: cost: remedy". An
// empty cost also drops its separator.
Finding faultLine(const Fault& fault, const std::string& cost = {}) {
  return failed("dns: " + fault.what + (cost.empty() ? "" : ": " + cost) + ": " + fault.remedy);
}

// What a server that gave no address costs an exchange that asks it. A refusal comes back
// at once; otherwise the relay charges its allowance a whole slice per wait, which bounds
// the time lost.
std::string costText(const ServerReport& report) {
  if (report.cause == ServerCause::kRefused) return "a refused connection";
  return "up to " + std::to_string(report.waited) + " ms";
}

// One nameserver asked on its own, as the relay asks it, with the real time it took.
struct Asked {
  Resolution resolution;
  long long ms = 0;
};

// Passes a list of one with the full phase and total allowances, so time spent on other
// nameservers does not count against this one. The clock is read around the whole call, which
// covers connecting as well as the queries.
Asked askedAlone(const Address& server) {
  const long long begun = monotonicMs();
  Asked asked{resolveExplained({server}, config::kServiceHost, kNameserverPort, kResolvePhase,
                               kResolveTotal),
              0};
  asked.ms = monotonicMs() - begun;
  return asked;
}

}  // namespace

// The relay asks the nameservers in turn and takes the first that gives an address, so each
// one that fails before it costs every exchange what it made the relay wait, and one that
// fails after it costs an exchange only when those before it fail. Each is named.
std::vector<Finding> serviceResolved(const std::vector<Address>& servers,
                                     std::vector<Address>& addresses) {
  const std::string host(config::kServiceHost);
  // This return comes before addresses is assigned, so the caller's vector keeps what it held.
  if (servers.empty()) return {failed("dns: " + host + " not tried: no usable nameserver")};
  const Resolution resolution = tavrin::resolveExplained(
      servers, config::kServiceHost, kNameserverPort, kResolvePhase, kResolveTotal);
  addresses = resolution.addresses;
  // With at least one nameserver given, an empty report list means that none was considered, which
  // is taken as a host name that cannot be put in a query.
  if (resolution.servers.empty()) {
    return {
        failed("dns: " + host +
               " is not a name the relay can ask for: rebuild with -DOSTREL_SERVICE_HOST=NAME")};
  }
  std::vector<Finding> findings;
  // No server gave an address, so the reports are listed without a cost: there is no later answer
  // that they delay.
  if (addresses.empty()) {
    for (const ServerReport& report : resolution.servers)
      findings.push_back(faultLine(serverFault(report, host)));
    return findings;
  }

  // Reports run up to the server that answered, which is the last of them.
  const std::size_t answering = resolution.servers.size() - 1;
  const std::string answerer = addressText(servers[answering]);
  for (std::size_t i = 0; i < answering; ++i) {
    const ServerReport& report = resolution.servers[i];
    findings.push_back(faultLine(
        serverFault(report, host),
        "every exchange spends " + costText(report) + " on it before " + answerer + " answers"));
  }
  std::string list;
  for (const Address& address : addresses)
    list += (list.empty() ? "" : ", ") + addressText(address);
  // The answering server is named when it was not the first in the list, since the findings above
  // then concern others.
  findings.push_back(
      passed("dns: " + host + " is " + list + (answering == 0 ? "" : " (from " + answerer + ")")));

  // The first pass may include time lost on earlier servers, so the answering one is timed anew.
  // At 999 ms nothing is added; at 1000 ms a failed finding follows the passed one. If this second
  // query yields no address, no finding is made of it.
  if (const Asked asked = askedAlone(servers[answering]);
      !asked.resolution.addresses.empty() && asked.ms >= kSlowAnswerMs) {
    findings.push_back(failed("dns: " + answerer + " took " + std::to_string(asked.ms) +
                              " ms to answer the A and AAAA queries for " + host +
                              ": every exchange waits that long: " + kElsewhere));
  }
  for (std::size_t i = answering + 1; i < servers.size(); ++i) {
    const Asked asked = askedAlone(servers[i]);
    // A later server that gives an address needs no line, and without a report there is no cause
    // to word. Past this test the list holds a report, so front() is valid.
    if (!asked.resolution.addresses.empty() || asked.resolution.servers.empty()) continue;
    const ServerReport& report = asked.resolution.servers.front();
    findings.push_back(faultLine(serverFault(report, host),
                                 "unused while " + answerer +
                                     " answers, but whenever the nameservers before it fail, "
                                     "every exchange spends " +
                                     costText(report) + " on it"));
  }
  return findings;
}

}  // namespace ostrel::check

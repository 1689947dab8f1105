/*
 * Looks up the service host with the relay's own resolver and limits, leaving the addresses to the
 * caller for the connection check.
 */
#include "host/check/checks.h"
#include "relay/limits.h"
#include "ostrel/config.h"
#include "relay/dns/resolve.h"

namespace ostrel::host::check {

using namespace ostrel::tavrin;  // the relay's ports and allowances

Finding serviceResolved(const std::vector<Address>& servers, std::vector<Address>& addresses) {
  const std::string host(config::kServiceHost);
  // Kept apart from a failed lookup, whose message would blame the nameservers.
  if (servers.empty()) return failed("dns: " + host + " not tried: no usable nameserver");
  // Replaces whatever the caller's list held, so a failed lookup leaves it empty.
  addresses =
      tavrin::resolve(servers, config::kServiceHost, kNameserverPort, kResolvePhase, kResolveTotal);
  if (addresses.empty()) {
    return failed("dns: no address for " + host + " over TCP port 53 within " +
                  std::to_string(kResolvePhase) + " ms per nameserver, " +
                  std::to_string(kResolveTotal) +
                  " ms in all: the nameservers must answer queries over TCP, not only UDP");
  }
  std::string list;
  // The separator comes before each address but the first: two give "a, b".
  for (const Address& address : addresses)
    list += (list.empty() ? "" : ", ") + addressText(address);
  return passed("dns: " + host + " is " + list);
}

}  // namespace ostrel::host::check

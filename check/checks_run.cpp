/*
 * Runs the checks in order, prints each finding as it comes and folds the results into one exit
 * status. The order matters because results flow forward: the context, nameservers, addresses and
 * socket that earlier checks fill are the inputs of later ones. A failed check does not stop those
 * after it, but it keeps the exchange from being tried.
 */
#include <cstdio>

#include "check/checks.h"
#include "relay/limits.h"

namespace ostrel::check {

using namespace ostrel::tavrin;  // the relay's ports and allowances

namespace {

bool reported(const Finding& finding) {
  std::printf("%-4s %s\n", finding.ok ? "ok" : "FAIL", finding.line.c_str());
  std::fflush(stdout);
  return finding.ok;
}

bool reported(const std::vector<Finding>& findings) {
  bool all = true;
  // Goes on past a failure so that each finding is printed; an empty list counts as passed.
  for (const Finding& finding : findings)
    all &= reported(finding);
  return all;
}

}  // namespace

int checksRun(const std::string& broker, const std::vector<std::uint8_t>* request,
              const std::string& requestPath) {
  bool all = true;
  all &= reported(landlockUsable());
  all &= reported(seccompUsable());
  all &= reported(sealedCopiesExecutable());
  all &= reported(ptracePermitted());
  all &= reported(relaySignedFor(broker));
  all &= reported(installedSafely(broker));

  std::shared_ptr<ssl_ctx_st> context;
  all &= reported(bundleTrusted(context));
  std::vector<Address> servers;
  all &= reported(nameserversConfigured(servers));
  std::vector<Address> addresses;
  all &= reported(serviceResolved(servers, addresses));
  // Comes after resolution because it judges the service's addresses along with the nameservers.
  all &= reported(networkPermitted(servers, addresses));

  {
    // One allowance for connect and handshake, as the relay has.
    Budget budget{kExchangePhase, kExchangeTotal};
    // Held by this block, so the connection outlives the connect check and the handshake runs on
    // it.
    UniqueFd socket;
    all &= reported(serviceConnected(addresses, socket, budget));
    all &= reported(handshakeVerified(socket.get(), context, budget));
  }
  if (request == nullptr) return all ? 0 : 1;

  all &= reported(requestAcceptable(requestPath, *request));
  if (!all) {
    reported(failed("exchange: not tried: a check above failed"));
    return 1;
  }
  return reported(exchangeCarried(servers, context, *request)) ? 0 : 1;
}

}  // namespace ostrel::check

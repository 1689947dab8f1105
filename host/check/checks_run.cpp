/*
 * Runs the checks in a fixed order and folds their results into one exit code. Later checks use
 * what earlier ones fill in: the nameservers lead to the addresses, those to the connected socket,
 * and the handshake takes that socket with the TLS context.
 */
#include <cstdio>

#include "host/check/checks.h"
#include "relay/limits.h"

namespace ostrel::host::check {

using namespace ostrel::tavrin;  // the relay's ports and allowances

namespace {

bool reported(const Finding& finding) {
  std::printf("%-4s %s\n", finding.ok ? "ok" : "FAIL", finding.line.c_str());
  std::fflush(stdout);
  return finding.ok;
}

}  // namespace

int checksRun(const std::string& broker) {
  bool all = true;
  // `&=` evaluates its right side whatever `all` holds, so one failure does not stop the checks
  // after it.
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

  // One allowance for connect and handshake, as the relay has.
  Budget budget{kExchangePhase, kExchangeTotal};
  UniqueFd socket;
  all &= reported(serviceConnected(addresses, socket, budget));
  all &= reported(handshakeVerified(socket.get(), context, budget));
  return all ? 0 : 1;
}

}  // namespace ostrel::host::check

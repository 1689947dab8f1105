/*
 * Puts in place the files that name lookup and TLS rest on, then starts the nameserver and after
 * it the HTTPS fixture, keeping launch settings and running processes in the caller's struct.
 */
#include "tests/broker/stand_in_service.h"

#include "ostrel/config.h"
#include "tests/broker/helpers.h"
#include "tests/fixtures/pki/pki.h"
#include "tests/support/namespace.h"

namespace ostrel::test {

bool standInServiceStarted(StandInService& stand, const std::string& scratch,
                           const std::string& dnsProgram, const std::string& tlsProgram,
                           int connections) {
  // Order matters: root.pem is read from `scratch` only once writtenPki has succeeded.
  if (!writtenPki(scratch) || !placed("/etc/resolv.conf", "nameserver 127.0.0.1\n") ||
      !placed(config::kCaBundle, contents(scratch + "/root.pem"))) {
    return false;
  }
  stand.dns.program = dnsProgram;
  stand.dns.args = {"127.0.0.1", "service.ostrel.test", "127.0.0.1"};
  stand.dns.keepInputOpen = true;
  stand.tls.program = tlsProgram;
  stand.tls.args = {"--cert", scratch + "/service.pem", "--key", scratch + "/service.key"};
  // A count of 5 appends "--connections", "5"; zero or less appends nothing.
  if (connections > 0) {
    stand.tls.args.insert(stand.tls.args.end(), {"--connections", std::to_string(connections)});
  }
  stand.tls.keepInputOpen = true;
  // Each says "ready" once it listens.
  stand.nameserver = started(stand.dns);
  // Without "ready" the HTTPS fixture is not started, though `stand` still holds the nameserver.
  if (lineArrived(stand.nameserver.out.get(), 10000) != "ready") return false;
  stand.service = started(stand.tls);
  return lineArrived(stand.service.out.get(), 10000) == "ready";
}

}  // namespace ostrel::test

// The stand-in service in the test's own network namespace: a nameserver on 127.0.0.1 that
// answers service.ostrel.test with 127.0.0.1, and the HTTPS fixture there with a certificate
// from a test PKI that the build's CA bundle is made to hold.
#pragma once

#include <string>

#include "tests/support/process.h"

namespace ostrel::test {

struct StandInService {
  Launch dns, tls;
  Running nameserver, service;
};

// Writes the PKI into `scratch`, places /etc/resolv.conf and the CA bundle (the caller is in
// a mount namespace of its own), and starts both fixture programs, `connections` HTTPS
// connections at most (0: the fixture's default). False when any of it failed.
bool standInServiceStarted(StandInService& stand, const std::string& scratch,
                           const std::string& dnsProgram, const std::string& tlsProgram,
                           int connections = 0);

}  // namespace ostrel::test

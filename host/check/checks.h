// `ostrel-host --check`: every precondition of an exchange, checked without posting a
// request. Each check is a function of its own, in the order they are reported.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "host/check/finding.h"
#include "relay/address.h"
#include "relay/net/budget.h"

struct ssl_ctx_st;

namespace ostrel::host::check {

// Kernel features of the relay's sandbox (kernel_features.cpp).
Finding landlockUsable();
Finding seccompUsable();

// The broker can make the sealed, executable memory file it runs the relay from.
Finding sealedCopiesExecutable();

// The broker may trace the relay it starts (ptrace.cpp).
Finding ptracePermitted();

// The broker with symbolic links resolved, and the relay path the broker will use
// (deployment_paths.cpp); false when the broker cannot be found.
bool deploymentPaths(const std::string& broker, std::string& resolvedBroker, std::string& relay);

// The relay beside the broker carries a signature the broker accepts (relay_signature.cpp).
Finding relaySignedFor(const std::string& broker);

// Broker, relay and every directory above them are safe from other users (install_modes.cpp).
Finding installedSafely(const std::string& broker);

// The relay's CA bundle, loaded as the relay loads it; `context` holds it (ca_bundle.cpp).
Finding bundleTrusted(std::shared_ptr<ssl_ctx_st>& context);

// The nameservers as the relay reads them (nameservers.cpp).
Finding nameserversConfigured(std::vector<Address>& servers);

// The service host resolved over DNS-over-TCP within the relay's allowances (service_dns.cpp).
Finding serviceResolved(const std::vector<Address>& servers, std::vector<Address>& addresses);

// TCP to port 443 of the first address, then a verified TLS 1.3 handshake on that
// connection, within the relay's exchange allowances (service_tls.cpp).
Finding serviceConnected(const std::vector<Address>& addresses, UniqueFd& socket, Budget& budget);
Finding handshakeVerified(int socket, const std::shared_ptr<ssl_ctx_st>& context, Budget& budget);

// An address as text, for the reports (address_text.cpp).
std::string addressText(const Address& address);

// Runs every check in order, one line each on standard output; 0 when all passed, 1 if not.
int checksRun(const std::string& broker);

}  // namespace ostrel::host::check

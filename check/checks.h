// ostrel-check, which `ostrel-host --check` runs: every precondition of an exchange,
// checked without posting a request. Each check is a function of its own, in the order
// they are reported.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/unique_fd.h"
#include "check/finding.h"
#include "relay/address.h"
#include "relay/net/budget.h"

struct ssl_ctx_st;

namespace ostrel::check {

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

// Why there is no broker at `broker`, with the remedy: the directory this user may not
// search, or its absence (deployment_paths.cpp).
std::string brokerMissing(const std::string& broker);

// The relay beside the broker carries a signature the broker accepts (relay_signature.cpp).
Finding relaySignedFor(const std::string& broker);

// Broker, relay and every directory above them are safe from other users (install_modes.cpp).
Finding installedSafely(const std::string& broker);

// The relay's CA bundle, loaded as the relay loads it; `context` holds it (ca_bundle.cpp).
Finding bundleTrusted(std::shared_ptr<ssl_ctx_st>& context);

// The nameservers as the relay reads them (nameservers.cpp).
Finding nameserversConfigured(std::vector<Address>& servers);

// This process is not denied network by its own restrictions, which a broker it starts and
// its relay would inherit: it may make sockets of the families of its nameservers and the
// service's addresses, and, when its namespace has nothing but loopback, all of them are
// loopback addresses (network_denial.cpp).
Finding networkPermitted(const std::vector<Address>& servers,
                         const std::vector<Address>& addresses);

// The service host resolved over DNS-over-TCP within the relay's allowances (service_dns.cpp):
// one finding, or one per nameserver that gave no address, naming what it did.
std::vector<Finding> serviceResolved(const std::vector<Address>& servers,
                                     std::vector<Address>& addresses);

// Whether a nameserver answers one query over UDP, which the relay never uses (udp_probe.cpp).
bool answersOverUdp(const Address& server, std::string_view host);

// TCP to port 443 of the first address, then a verified TLS 1.3 handshake on that
// connection, within the relay's exchange allowances (service_tls.cpp).
Finding serviceConnected(const std::vector<Address>& addresses, UniqueFd& socket, Budget& budget);
Finding handshakeVerified(int socket, const std::shared_ptr<ssl_ctx_st>& context, Budget& budget);

// The request record in `path`, judged as the relay judges it (request_record.cpp).
Finding requestAcceptable(const std::string& path, const std::vector<std::uint8_t>& request);

// One real exchange with the relay's code, unconfined: one finding per step, up to the
// first that fails (service_exchange.cpp).
std::vector<Finding> exchangeCarried(const std::vector<Address>& servers,
                                     const std::shared_ptr<ssl_ctx_st>& context,
                                     const std::vector<std::uint8_t>& request);

// An address as text, for the reports (address_text.cpp).
std::string addressText(const Address& address);

// Runs every check in order, one line each on standard output, then, when a request is
// given (read from `requestPath`) and every check passed, one exchange with it; 0 when all
// passed, 1 if not.
int checksRun(const std::string& broker, const std::vector<std::uint8_t>* request = nullptr,
              const std::string& requestPath = {});

}  // namespace ostrel::check

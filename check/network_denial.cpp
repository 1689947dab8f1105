/*
 * Tells whether this process is cut off from the network, in two stages. It first opens a TCP
 * socket for the family of each needed address, which shows whether the process may make one; then
 * it looks for an active interface other than loopback and, finding none, accepts loopback
 * addresses alone. Nothing is connected or sent, so a pass does not show that a server answers.
 */
#include <cerrno>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <string>
#include <sys/socket.h>

#include "check/checks.h"
#include "ostrel/config.h"

namespace ostrel::check {
namespace {

bool loopback(const Address& address) {
  if (address.family == 0) return address.bytes[0] == 127;
  static constexpr std::uint8_t kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(address.bytes.data(), kLoopback6, sizeof kLoopback6) == 0;
}

// Whether this process may make a TCP socket of `family`; the system's text when not.
std::string refusal(int family) {
  // Making the socket is the whole test; it is never connected, and the handle closes it on
  // return.
  UniqueFd probe(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (probe.valid()) return {};
  return std::strerror(errno);
}

// Whether some interface with an address is up and not the loopback.
bool interfaceBeyondLoopback() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return true;  // not known: not a denial to report
  bool found = false;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // An interface may be listed without an address; family 0 then matches neither test below.
    const sa_family_t family = entry->ifa_addr != nullptr ? entry->ifa_addr->sa_family : 0;
    if ((family == AF_INET || family == AF_INET6) && (entry->ifa_flags & IFF_UP) != 0 &&
        (entry->ifa_flags & IFF_LOOPBACK) == 0) {
      found = true;
    }
  }
  freeifaddrs(list);
  return found;
}

std::string remedy() {
  return "; any broker it starts inherits that, and so does its relay: connect to the system's "
         "service instead: ostrel-host --unix-socket " +
         std::string(config::kServiceSocket) + " (ostrel_connect, ostrel.connect)";
}

}  // namespace

Finding networkPermitted(const std::vector<Address>& servers,
                         const std::vector<Address>& addresses) {
  // Nameservers come first, so a refusal or an unreachable address is reported for them before the
  // service.
  std::vector<Address> needed = servers;
  needed.insert(needed.end(), addresses.begin(), addresses.end());
  for (const Address& address : needed) {
    const int family = address.family == 0 ? AF_INET : AF_INET6;
    if (const std::string why = refusal(family); !why.empty()) {
      return failed(std::string("network: this process may not make an ") +
                    (family == AF_INET ? "IPv4" : "IPv6") + " socket (" + why +
                    "): it is denied network by its own restrictions (a seccomp filter such as "
                    "RestrictAddressFamilies=)" + remedy());
    }
  }
  if (!interfaceBeyondLoopback()) {
    for (const Address& address : needed) {
      if (!loopback(address)) {
        return failed("network: this process's network namespace has nothing but loopback, and " +
                      addressText(address) +
                      " lies elsewhere: it is denied network by its own restrictions (a network "
                      "namespace of its own, such as PrivateNetwork=)" + remedy());
      }
    }
    if (addresses.empty()) {
      return failed("network: this process's network namespace has nothing but loopback, and the "
                    "service could not be resolved in it: it is denied network by its own "
                    "restrictions (a network namespace of its own, such as PrivateNetwork=)" +
                    remedy());
    }
  }
  return passed("network: this process may make Internet sockets and reach its nameservers and "
                "the service");
}

}  // namespace ostrel::check

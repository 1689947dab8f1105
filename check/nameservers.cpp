#include <cerrno>
#include <cstring>
#include <fcntl.h>

#include "common/unique_fd.h"
#include "check/checks.h"
#include "relay/dns/resolver_config.h"

namespace ostrel::check {

Finding nameserversConfigured(std::vector<Address>& servers) {
  // Read by the relay's own reader; the file is opened here only to say why it gave none.
  servers = tavrin::systemNameservers();
  if (servers.empty()) {
    UniqueFd file(open("/etc/resolv.conf", O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!file.valid()) {
      return failed(std::string("resolver: cannot read /etc/resolv.conf (") + std::strerror(errno) +
                    "): give it nameserver lines");
    }
    return failed(
        "resolver: /etc/resolv.conf names no nameserver the relay can use: it reads numeric IPv4 "
        "and IPv6 addresses on nameserver lines in the first 4096 bytes, at most three, no names, "
        "no scopes");
  }
  std::string list;
  for (const Address& server : servers)
    list += (list.empty() ? "" : ", ") + addressText(server);
  return passed("resolver: nameservers " + list);
}

}  // namespace ostrel::check

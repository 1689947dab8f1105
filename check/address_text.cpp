/*
 * Turns an address into numeric text, taking family 0 as IPv4 and any other value as IPv6.
 */
#include <arpa/inet.h>
#include <sys/socket.h>

#include "check/checks.h"

namespace ostrel::check {

std::string addressText(const Address& address) {
  char text[INET6_ADDRSTRLEN] = {};
  const int family = address.family == 0 ? AF_INET : AF_INET6;
  if (inet_ntop(family, address.bytes.data(), text, sizeof text) == nullptr) return "?";
  return text;
}

}  // namespace ostrel::check

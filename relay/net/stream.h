// The relay's TCP connections: one non-blocking socket, connected within a Budget.
#pragma once

#include <cstdint>
#include <sys/socket.h>

#include "common/unique_fd.h"
#include "relay/address.h"
#include "relay/net/budget.h"

namespace ostrel {

// address:port as a socket address in `storage`; the result is its length.
socklen_t socketAddress(const Address& address, std::uint16_t port, sockaddr_storage& storage);

// A TCP socket of the address's family, non-blocking and close-on-exec; empty on failure.
// Linux has no SO_NOSIGPIPE: every write to it must be a send with MSG_NOSIGNAL.
UniqueFd streamSocket(const Address& address);

// Connects fd to address:port. An immediate connect costs nothing; one in progress (or
// interrupted) is waited for within the budget and must end with no pending socket error.
bool connected(int fd, const Address& address, std::uint16_t port, Budget& budget);

// The same connect, failing with what stopped it: 0 once connected, else the errno of the
// refusal or ETIMEDOUT when the allowance ran out.
int connectionError(int fd, const Address& address, std::uint16_t port, Budget& budget);

}  // namespace ostrel

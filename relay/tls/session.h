// A TLS 1.3 client connection on a connected, non-blocking socket: set up and driven the way
// the relay does, shared with `ostrel-host --check` so that it judges a service exactly so.
#pragma once

#include <memory>
#include <string_view>

#include "relay/net/budget.h"

struct ssl_st;
struct ssl_ctx_st;

namespace ostrel::tavrin {

struct SslFree {
  void operator()(ssl_st* ssl) const;
};
using Ssl = std::unique_ptr<ssl_st, SslFree>;

// A client connection for `host` on socket `fd` (server name indication, host-name
// verification without partial wildcards), sending only with MSG_NOSIGNAL; null when it
// cannot be set up.
Ssl clientConnection(ssl_ctx_st* context, int fd, std::string_view host);

// After a TLS call on `fd` that did not complete: waits in the direction it asks for,
// within the budget. Every other outcome is final.
bool mayRetry(ssl_st* ssl, int result, int fd, Budget& budget);

// True once the handshake completed within the budget and the peer's certificate verified.
bool handshaken(ssl_st* ssl, int fd, Budget& budget);

}  // namespace ostrel::tavrin

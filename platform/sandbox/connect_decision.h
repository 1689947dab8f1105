// The supervisor's decision on one connect call its listener reported: what may be
// connected, from the call's fields and the one copy of the address taken from the caller.
// Pure, so that every field can be table-tested and fuzzed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "relay/address.h"

namespace ostrel::sandbox {

// One reported call, as the kernel's notification gives it, with the address bytes the
// supervisor copied once from the caller (as many as `length` asked for, or none).
struct ConnectCall {
  std::int32_t number = 0;  // system call number
  std::uint32_t arch = 0;   // AUDIT_ARCH_* of the call
  std::uint64_t descriptor = 0;
  std::uint64_t length = 0;  // the caller's address length, all 64 bits as passed
  std::span<const std::uint8_t> address;
};

// Where the supervisor may connect on the caller's behalf, and onto which of its
// descriptors the connected socket goes.
struct PermittedConnect {
  int descriptor = -1;
  Address address;
  std::uint16_t port = 0;

  friend bool operator==(const PermittedConnect&, const PermittedConnect&) = default;
};

// A native x86_64 connect on a descriptor from 3 to INT_MAX with a sockaddr_in of exactly
// its size or a sockaddr_in6 of exactly its size (flow label and scope zero), whose port is
// one of `ports`; every copied byte is accounted for. Nothing for anything else: another
// call or architecture, another family (AF_UNSPEC included), another length, a short copy,
// port 0 or a port not listed.
std::optional<PermittedConnect> permittedConnect(const ConnectCall& call,
                                                 std::span<const std::uint16_t> ports);

}  // namespace ostrel::sandbox

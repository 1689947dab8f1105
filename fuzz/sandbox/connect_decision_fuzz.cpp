// A reported connect call built from the input: byte 0 picks the call number, architecture
// and descriptor among near misses (bits 0-1, 2-3, 4-6), bit 7 whether the length is the
// copy's size or the next eight bytes; the rest is the copied address, in an exactly sized
// heap copy. Whatever is permitted must be a connect the relay could have made: native,
// from descriptor 3 up, an exact sockaddr_in or sockaddr_in6 with a listed port, and the
// address taken byte for byte from the copy.
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <linux/audit.h>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <sys/socket.h>
#include <sys/syscall.h>

#include "platform/sandbox/connect_decision.h"

namespace {

constexpr std::uint16_t kPorts[] = {443, 53};

void require(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t shape = data[0];
  ++data;
  --size;
  const std::int32_t numbers[] = {SYS_connect, SYS_bind, SYS_connect | 0x40000000, SYS_sendto};
  const std::uint32_t arches[] = {AUDIT_ARCH_X86_64, AUDIT_ARCH_I386, AUDIT_ARCH_AARCH64, 0};
  const std::uint64_t descriptors[] = {
      3, 2, 0, 4, 0x7fffffff, 0x80000000ULL, (1ULL << 32) | 3, ~0ULL,
  };
  ostrel::sandbox::ConnectCall call;
  call.number = numbers[shape & 3];
  call.arch = arches[(shape >> 2) & 3];
  call.descriptor = descriptors[(shape >> 4) & 7];
  if ((shape & 0x80) != 0 && size >= 8) {
    std::memcpy(&call.length, data, 8);
    data += 8;
    size -= 8;
  } else {
    call.length = size;
  }
  std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[size == 0 ? 1 : size]);
  if (size > 0) std::memcpy(copy.get(), data, size);
  call.address = {copy.get(), size};

  const std::optional<ostrel::sandbox::PermittedConnect> permitted =
      ostrel::sandbox::permittedConnect(call, kPorts);
  if (!permitted) return 0;
  require(call.number == SYS_connect && call.arch == AUDIT_ARCH_X86_64);
  require(call.descriptor >= 3 && call.descriptor <= INT_MAX);
  require(permitted->descriptor == static_cast<int>(call.descriptor));
  require(permitted->port == 443 || permitted->port == 53);
  require(call.length == size);
  sa_family_t family = 0;
  std::memcpy(&family, copy.get(), sizeof family);
  if (permitted->address.family == 0) {
    require(family == AF_INET && size == sizeof(sockaddr_in));
    require(std::memcmp(permitted->address.bytes.data(),
                        copy.get() + offsetof(sockaddr_in, sin_addr), 4) == 0);
  } else {
    require(family == AF_INET6 && size == sizeof(sockaddr_in6));
    require(std::memcmp(permitted->address.bytes.data(),
                        copy.get() + offsetof(sockaddr_in6, sin6_addr), 16) == 0);
  }
  return 0;
}

// A crafted response to the query "example.com", ID 0x5A01. The first input byte picks
// the queried type (bit 0: AAAA) and whether the rest is taken as the framed response
// itself (bit 1) or as the bare message with a correct length prefix added, so that most
// inputs get past the size check. Addresses returned must fit the type and the count.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "relay/dns/message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const bool six = (data[0] & 1) != 0;
  const bool raw = (data[0] & 2) != 0;
  const auto type = six ? ostrel::tavrin::RecordType::AAAA : ostrel::tavrin::RecordType::A;
  ++data;
  --size;

  // Exactly sized heap copy: a read past the end is a sanitizer finding.
  const std::size_t framedSize = raw ? size : size + 2;
  std::unique_ptr<std::uint8_t[]> bytes(new std::uint8_t[framedSize == 0 ? 1 : framedSize]);
  if (!raw) {
    bytes[0] = static_cast<std::uint8_t>(size >> 8);
    bytes[1] = static_cast<std::uint8_t>(size);
  }
  if (size > 0) std::memcpy(bytes.get() + (raw ? 0 : 2), data, size);
  const std::span<const std::uint8_t> framed(bytes.get(), framedSize);

  const std::vector<ostrel::Address> found =
      ostrel::tavrin::dnsAnswer(framed, "example.com", type, 0x5A01);
  if (found.empty()) return 0;
  if (framed.size() < 14) std::abort();
  const std::size_t answerCount = (framed[8] << 8) | framed[9];
  if (found.size() > answerCount) std::abort();
  for (const ostrel::Address& address : found) {
    if (address.family != (six ? 1 : 0)) std::abort();
    if (!six) {
      for (std::size_t i = 4; i < 16; ++i) {
        if (address.bytes[i] != 0) std::abort();
      }
    }
  }
  return 0;
}

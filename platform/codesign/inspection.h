// What a signed file says about itself, without judging trust: for display.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/codesign/code_record.h"

namespace ostrel::codesign {

struct CarriedCertificate {
  std::string subject;
  std::string issuer;
  std::string sha256;  // of the DER encoding, lower-case hex
};

struct Inspection {
  CodeRecord record;
  bool codeMatches = false;  // the record's length and digest are the code's
  std::vector<CarriedCertificate> certificates;
};

// The signed record and certificates of a file whose block is well formed; nothing
// otherwise. The signature itself is not verified.
std::optional<Inspection> inspected(std::span<const std::uint8_t> file);

std::string hex(std::span<const std::uint8_t> bytes);

}  // namespace ostrel::codesign

// The typed code record. Whatever decodes must be exactly the encoding of what it decoded
// to (no slack, no second spelling of the same record), with a well-formed identifier.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "platform/codesign/code_record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrel::codesign;
  const std::span<const std::uint8_t> bytes(data, size);
  const auto record = decodedRecord(bytes);
  if (!record) return 0;
  if (!identifierWellFormed(record->identifier)) {
    std::fprintf(stderr, "code record: identifier accepted although malformed\n");
    std::abort();
  }
  const std::vector<std::uint8_t> again = encoded(*record);
  if (again.size() != bytes.size() || !std::equal(again.begin(), again.end(), bytes.begin())) {
    std::fprintf(stderr, "code record: decoded record encodes differently\n");
    std::abort();
  }
  return 0;
}

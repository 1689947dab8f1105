// The signature block as a DER SignedData, and what the display path makes of it. The
// block is put behind a small fixed code so that `inspected` (which takes a whole file)
// reads the same bytes: it must describe a file exactly when the block is canonical and
// its unverified content is a record, and then carry exactly two certificates.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "platform/codesign/code_record.h"
#include "platform/codesign/inspection.h"
#include "platform/codesign/signature_block.h"
#include "platform/codesign/signed_layout.h"

namespace {

void fail(const char* why) {
  std::fprintf(stderr, "signature block: %s\n", why);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrel::codesign;
  const std::span<const std::uint8_t> block(data, size);
  ostrel::codesign::CmsPtr cms = canonicalSignedData(block);
  const bool recordCarried = cms && decodedRecord(unverifiedContent(cms.get())).has_value();
  if (size == 0 || size > kMaxSignatureSize) {
    if (cms) fail("accepted a block no trailer can describe");
    return 0;
  }
  static const std::uint8_t kCode[] = {0x7f, 'E', 'L', 'F'};
  const std::vector<std::uint8_t> file = signedFile(kCode, block);
  const auto inspection = inspected(file);
  if (inspection.has_value() != recordCarried) fail("display and parser disagree on the block");
  if (!inspection) return 0;
  if (inspection->certificates.size() != 2) fail("not exactly the leaf and the intermediate");
  return 0;
}

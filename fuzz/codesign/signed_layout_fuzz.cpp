// The trailer split. A split that is accepted must describe the input exactly: code at the
// start, the signature right after it, the trailer filling the rest, so that signing the
// same two parts again gives back every input byte. Anything not ending in the magic is
// never split.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "platform/codesign/signed_layout.h"

namespace {

void fail(const char* why) {
  std::fprintf(stderr, "signed layout: %s\n", why);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrel::codesign;
  // libFuzzer hands over an exactly sized heap copy: a read past the end is a finding.
  const std::span<const std::uint8_t> bytes(data, size);
  const auto layout = signedLayout(bytes);
  if (!layout) return 0;
  if (!carriesSignatureBlock(bytes)) fail("split without the magic");
  if (layout->code.data() != bytes.data()) fail("code does not start the file");
  if (layout->signature.data() != bytes.data() + layout->code.size())
    fail("signature does not follow the code");
  if (layout->signature.empty() || layout->signature.size() > kMaxSignatureSize)
    fail("signature size out of bounds");
  if (layout->code.size() + layout->signature.size() + kTrailerSize != bytes.size())
    fail("parts do not sum to the file");
  const std::vector<std::uint8_t> again = signedFile(layout->code, layout->signature);
  if (again.size() != bytes.size() || !std::equal(again.begin(), again.end(), bytes.begin()))
    fail("re-signing the parts changes the file");
  return 0;
}

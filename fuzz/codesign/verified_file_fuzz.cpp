// Whole verification of a file image, against the requirement the relay is held to, with
// the root of the seed signatures (seed_anchor.pem) as anchor. Each verdict is checked
// against the display path, which reads the same block without trusting it, and against
// the path API reading the same bytes from a memory file.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <openssl/crypto.h>
#include <span>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include "platform/codesign/codesign.h"
#include "platform/codesign/elf_layout.h"
#include "platform/codesign/inspection.h"
#include "platform/codesign/requirement.h"
#include "platform/codesign/signed_layout.h"
#include "platform/codesign/verification.h"

namespace {

using ostrel::codesign::Refusal;

constexpr const char* kIdentifier = "fuzz.seed";
constexpr const char* kRequirement =
    "anchor apple generic and certificate 1[field.1.2.840.113635.100.6.2.6] exists"
    " and certificate leaf[field.1.2.840.113635.100.6.1.13] exists"
    " and certificate leaf[subject.OU] = \"OSTRELDEV1\" and identifier \"fuzz.seed\"";

const ostrel::codesign::Requirement* requirement;
int memoryFile = -1;  // open for the life of the process
std::string memoryPath;

[[noreturn]] void fail(Refusal refusal, const char* why) {
  std::fprintf(stderr, "verified file: verdict \"%s\": %s\n",
               std::string(ostrel::codesign::described(refusal)).c_str(), why);
  std::abort();
}

bool sameBytesThroughPath(std::span<const std::uint8_t> file, bool satisfied) {
  if (ftruncate(memoryFile, 0) != 0) std::abort();
  if (!file.empty() &&
      pwrite(memoryFile, file.data(), file.size(), 0) != static_cast<ssize_t>(file.size()))
    std::abort();
  return ostrel::codesign::fileSatisfies(memoryPath.c_str(), *requirement) == satisfied;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // As the broker does: what is accepted must not depend on the system's OpenSSL settings.
  if (OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) != 1) std::abort();
  std::ifstream in(OSTREL_FUZZ_SEED_ANCHOR);
  const std::string pem{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  requirement = ostrel::codesign::compiledAgainst(kRequirement, pem).release();
  memoryFile = memfd_create("verified-file", MFD_CLOEXEC);
  if (requirement == nullptr || memoryFile < 0) {
    std::fprintf(stderr, "verified file: no requirement from %s, or no memory file\n",
                 OSTREL_FUZZ_SEED_ANCHOR);
    std::abort();
  }
  memoryPath = "/proc/self/fd/" + std::to_string(memoryFile);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrel::codesign;
  const std::span<const std::uint8_t> file(data, size);
  const Refusal refusal = refusalFor(file, *requirement);
  const auto inspection = inspected(file);
  const auto layout = signedLayout(file);

  if (!sameBytesThroughPath(file, refusal == Refusal::kNone))
    fail(refusal, "the path API judges differently");
  if (inspection && !layout) fail(refusal, "displayed without a block");
  switch (refusal) {
    case Refusal::kNotSigned:
    case Refusal::kMalformedBlock:
      if (layout) fail(refusal, "the block splits");
      if ((refusal == Refusal::kMalformedBlock) != carriesSignatureBlock(file))
        fail(refusal, "magic misjudged");
      return 0;
    case Refusal::kMalformedImage:
      if (!layout || elfWithin(layout->code)) fail(refusal, "the image is well formed");
      return 0;
    case Refusal::kMalformedSignature:
    case Refusal::kSignerCount:
    case Refusal::kUnsignedAttributes:
    case Refusal::kSignedAttributes:
    case Refusal::kRevocationInformation:
    case Refusal::kHighS:
    case Refusal::kNonCanonicalSignature:
    case Refusal::kMalformedRecord:
      if (inspection) fail(refusal, "the display path reads a record");
      return 0;
    case Refusal::kUnreadable: fail(refusal, "never the verdict on bytes in memory");
    case Refusal::kUntrusted:
    case Refusal::kCertificateSet:  // carried, but not the chain that verified
    case Refusal::kCertificatesUnbound: return 0;
    case Refusal::kCodeAltered:
      if (!inspection || inspection->codeMatches)
        fail(refusal, "the display path finds the code intact");
      return 0;
    case Refusal::kNotForCodeSigning:
    case Refusal::kAnchorMismatch:
    case Refusal::kExtensionMissing:
    case Refusal::kOrganisationalUnitMismatch:
    case Refusal::kIdentifierMismatch:
    case Refusal::kNone: break;
  }
  // A signature verified and the record matched the code.
  if (!layout || !elfWithin(layout->code))
    fail(refusal, "past the image check without a well-formed image");
  if (!inspection || !inspection->codeMatches)
    fail(refusal, "the display path finds no intact code");
  const bool identified = inspection->record.identifier == kIdentifier;
  if (refusal == Refusal::kIdentifierMismatch && identified)
    fail(refusal, "the identifier is the required one");
  if (refusal == Refusal::kNone && !identified) fail(refusal, "accepted another identifier");
  return 0;
}

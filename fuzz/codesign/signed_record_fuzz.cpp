// What verification makes of a record that is validly signed: each input is signed here
// with this build's development identity, so the fuzzer steers the code and the signed
// content, not the signature. The verdict must be exactly the one the code and content
// call for, with the code's length and SHA-256 computed here independently.
//
// Input: a flags byte, then
//   bit 0 clear: identifier length (1 byte), identifier, code; the content is the record
//                the signer would make for that code and identifier;
//   bit 0 set:   content length (2 bytes, big-endian), content, code.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/codesign/code_record.h"
#include "platform/codesign/elf_layout.h"
#include "platform/codesign/requirement.h"
#include "platform/codesign/signed_layout.h"
#include "platform/codesign/signing.h"
#include "platform/codesign/verification.h"

namespace {

using ostrel::codesign::Refusal;

constexpr std::string_view kIdentifier = "fuzz.seed";
constexpr std::size_t kMaxRecord = 1024;  // the most verification takes as signed content

const ostrel::codesign::Requirement* requirement;
const ostrel::codesign::SigningIdentity* identity;

std::string textOf(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool recordFits(std::span<const std::uint8_t> content, std::span<const std::uint8_t> code) {
  const auto record = ostrel::codesign::decodedRecord(content);
  std::array<std::uint8_t, 32> digest{};
  unsigned int size = 0;
  if (EVP_Digest(code.data(), code.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1)
    std::abort();
  return record->codeLength == code.size() && record->digest == digest;
}

Refusal expected(std::span<const std::uint8_t> content, std::span<const std::uint8_t> code) {
  if (!ostrel::codesign::elfWithin(code)) return Refusal::kMalformedImage;
  if (content.empty() || content.size() > kMaxRecord) return Refusal::kUntrusted;
  const auto record = ostrel::codesign::decodedRecord(content);
  if (!record) return Refusal::kMalformedRecord;
  if (!recordFits(content, code)) return Refusal::kCodeAltered;
  if (record->identifier != kIdentifier) return Refusal::kIdentifierMismatch;
  return Refusal::kNone;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) != 1) std::abort();
  const std::string pki = OSTREL_FUZZ_PKI;
  auto loaded = ostrel::codesign::identityFromPem(
      textOf(pki + "/leaf.key"), textOf(pki + "/leaf.pem"), textOf(pki + "/intermediate.pem"));
  const std::string text =
      std::string(
          "anchor apple generic and certificate 1[field.1.2.840.113635.100.6.2.6] exists"
          " and certificate leaf[field.1.2.840.113635.100.6.1.13] exists"
          " and certificate leaf[subject.OU] = \"") +
      OSTREL_FUZZ_TEAM + "\" and identifier \"" + std::string(kIdentifier) + "\"";
  requirement = ostrel::codesign::compiledAgainst(text, textOf(pki + "/root.pem")).release();
  if (!loaded.error.empty() || requirement == nullptr) {
    std::fprintf(stderr, "signed record: no identity or requirement from %s: %s\n", pki.c_str(),
                 loaded.error.c_str());
    std::abort();
  }
  identity = new ostrel::codesign::SigningIdentity(std::move(loaded.identity));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrel::codesign;
  std::span<const std::uint8_t> input(data, size);
  if (input.empty()) return 0;
  const bool rawContent = (input[0] & 1) != 0;
  input = input.subspan(1);
  std::vector<std::uint8_t> content;
  std::span<const std::uint8_t> code;
  if (rawContent) {
    if (input.size() < 2) return 0;
    const std::size_t length = std::size_t{input[0]} << 8 | input[1];
    if (input.size() - 2 < length) return 0;
    content.assign(input.begin() + 2, input.begin() + 2 + static_cast<std::ptrdiff_t>(length));
    code = input.subspan(2 + length);
  } else {
    if (input.empty() || input.size() - 1 < input[0]) return 0;
    const std::string identifier(input.begin() + 1, input.begin() + 1 + input[0]);
    code = input.subspan(1 + input[0]);
    const auto record = recordFor(code, identifier);
    if (!record) return 0;
    content = encoded(*record);
  }
  const std::vector<std::uint8_t> signature = signatureOver(content, *identity);
  if (signature.empty() || signature.size() > kMaxSignatureSize) return 0;
  const std::vector<std::uint8_t> file = signedFile(code, signature);
  const Refusal verdict = refusalFor(file, *requirement);
  const Refusal wanted = expected(content, code);
  if (verdict != wanted) {
    std::fprintf(stderr, "signed record: verdict \"%s\", expected \"%s\"\n",
                 std::string(described(verdict)).c_str(), std::string(described(wanted)).c_str());
    std::abort();
  }
  return 0;
}

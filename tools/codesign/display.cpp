/*
 * Prints what a file's embedded signature claims and whether its digest matches the code. Options
 * are parsed first, then the file is read and its signature inspected, and each step that fails
 * reports to stderr and ends the command. Fields go to stdout. The certificates are listed as
 * found, with no decision on trust.
 */
#include <cstdio>

#include "platform/codesign/image_file.h"
#include "platform/codesign/inspection.h"
#include "tools/codesign/commands.h"
#include "tools/codesign/options.h"

namespace ostrel::codesign_tool {

// display FILE: what the signature says, without judging whether it is trusted.
int displayCommand(const std::vector<std::string_view>& args) {
  const auto parsed = parsedOptions(args, {});
  if (!parsed.error.empty()) {
    std::fprintf(stderr, "ostrel-codesign display: %s\n", parsed.error.c_str());
    return kUsage;
  }
  const std::string& file = parsed.options.file;
  const auto bytes = ostrel::codesign::imageBytes(file.c_str());
  if (!bytes) {
    std::fprintf(stderr, "ostrel-codesign display: %s: cannot read as a regular file\n",
                 file.c_str());
    return kFailed;
  }
  const auto inspection = ostrel::codesign::inspected(*bytes);
  if (!inspection) {
    std::fprintf(stderr, "ostrel-codesign display: %s: no well-formed signature\n", file.c_str());
    return kFailed;
  }
  const auto& record = inspection->record;
  std::printf("Identifier: %s\n", record.identifier.c_str());
  std::printf("Code length: %llu\n", static_cast<unsigned long long>(record.codeLength));
  // A mismatch does not stop the output: the certificates are still listed, so a changed file can
  // be examined, and the failure shows in the exit status.
  std::printf("Digest: sha256 %s (%s)\n", ostrel::codesign::hex(record.digest).c_str(),
              inspection->codeMatches ? "matches the code" : "DOES NOT match the code");
  for (std::size_t i = 0; i < inspection->certificates.size(); ++i) {
    const auto& certificate = inspection->certificates[i];
    std::printf("Certificate %zu: %s\n  issuer: %s\n  sha256: %s\n", i, certificate.subject.c_str(),
                certificate.issuer.c_str(), certificate.sha256.c_str());
  }
  std::printf("Trust: not checked here; use verify with the anchor\n");
  // Status 0 means only that the digest matches, so scripts must not read it as trust.
  return inspection->codeMatches ? kDone : kFailed;
}

}  // namespace ostrel::codesign_tool

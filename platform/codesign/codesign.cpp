#include "platform/codesign/codesign.h"

#include <cstdio>
#include <openssl/crypto.h>

#include "platform/codesign/embedded_anchor.h"
#include "platform/codesign/image_file.h"
#include "platform/codesign/requirement.h"
#include "platform/codesign/verification.h"

namespace ostrel::codesign {

// The first call into OpenSSL: without its configuration file, so that what verification
// accepts depends on this build alone, never on the system's OpenSSL settings.
Requirement* compiledRequirement(std::string_view text) {
  if (OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) != 1) return nullptr;
  return compiledAgainst(text, embeddedAnchor()).release();
}

bool fileSatisfies(const char* path, const Requirement& requirement) {
  if (path == nullptr) return false;
  const auto bytes = imageBytes(path);
  return bytes && refusalFor(*bytes, requirement) == Refusal::none;
}

// /proc/PID/exe opens the inode the process executed, whatever its path holds now.
// What the image maps later (shared libraries, the interpreter) is not covered.
bool processSatisfies(pid_t pid, const Requirement& requirement) {
  if (pid <= 0) return false;
  char path[32];
  const int length = std::snprintf(path, sizeof path, "/proc/%d/exe", static_cast<int>(pid));
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof path) return false;
  return fileSatisfies(path, requirement);
}

void released(Requirement* requirement) { delete requirement; }

}  // namespace ostrel::codesign

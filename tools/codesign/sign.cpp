/*
 * Carries out the sign command, from its arguments to a signed program on disk. The options are
 * checked first, then the PEM texts become an identity, and only then is the program read and
 * signed in memory. Writing comes last, so an earlier failure leaves the target untouched. Wrong
 * arguments return kUsage, later failures kFailed.
 */
#include <cstdio>

#include "platform/codesign/image_file.h"
#include "platform/codesign/signing.h"
#include "tools/codesign/commands.h"
#include "tools/codesign/files.h"
#include "tools/codesign/options.h"

namespace ostrel::codesign_tool {

namespace {

int failed(const std::string& what, const std::string& why) {
  std::fprintf(stderr, "ostrel-codesign sign: %s: %s\n", what.c_str(), why.c_str());
  return kFailed;
}

}  // namespace

// sign --identifier ID --key KEY --cert LEAF [--chain INTERMEDIATES] [--output OUT] FILE
int signCommand(const std::vector<std::string_view>& args) {
  const auto parsed = parsedOptions(args, {"identifier", "key", "cert", "chain", "output"});
  if (!parsed.error.empty()) {
    std::fprintf(stderr, "ostrel-codesign sign: %s\n", parsed.error.c_str());
    return kUsage;
  }
  const Options& options = parsed.options;
  const auto identifier = options.value("identifier");
  const auto keyPath = options.value("key");
  const auto certPath = options.value("cert");
  if (!identifier || !keyPath || !certPath) {
    std::fprintf(stderr, "ostrel-codesign sign: --identifier, --key and --cert are required\n");
    return kUsage;
  }
  const auto keyPem = textOf(*keyPath);
  if (!keyPem) return failed(*keyPath, "cannot read");
  const auto certPem = textOf(*certPath);
  if (!certPem) return failed(*certPath, "cannot read");
  const auto chainPath = options.value("chain");
  // Without --chain this is an empty text, not an absent one. An absent one therefore means that a
  // named file could not be read, which makes it valid to dereference chainPath in the next line.
  const auto chainPem = chainPath ? textOf(*chainPath) : std::optional<std::string>("");
  if (!chainPem) return failed(*chainPath, "cannot read");
  const auto loaded = ostrel::codesign::identityFromPem(*keyPem, *certPem, *chainPem);
  if (!loaded.error.empty()) return failed("signing identity", loaded.error);

  const auto code = ostrel::codesign::imageBytes(options.file.c_str());
  // The input's permission bits go to the output too, so a signed program stays executable under
  // --output.
  const auto mode = modeOf(options.file);
  if (!code || !mode) return failed(options.file, "cannot read as a regular file");
  const auto signing = ostrel::codesign::signedCode(*code, *identifier, loaded.identity);
  if (signing.file.empty()) return failed(options.file, signing.error);
  // Without --output the input is itself replaced.
  const std::string target = options.value("output").value_or(options.file);
  if (!replacedAtomically(target, signing.file, *mode)) return failed(target, "cannot write");
  return kDone;
}

}  // namespace ostrel::codesign_tool

#include <cstdio>
#include <string>
#include <string_view>

#include "platform/codesign/image_file.h"
#include "platform/codesign/requirement.h"
#include "platform/codesign/verification.h"
#include "tools/codesign/commands.h"
#include "tools/codesign/files.h"
#include "tools/codesign/options.h"

namespace ostrel::codesign_tool {
namespace {

// The requirement with every run of spaces, tabs and line ends as one space, and none at
// either end: the text as the operator guide prints it, over several lines, compiles as
// the broker's single line does. Inside the quoted values no such run can occur.
std::string oneLine(std::string_view text) {
  std::string line;
  bool gap = false;
  for (const char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      gap = !line.empty();
      continue;
    }
    if (gap) line += ' ';
    gap = false;
    line += c;
  }
  return line;
}

}  // namespace

// verify --anchor ROOT --requirement TEXT FILE
int verifyCommand(const std::vector<std::string_view>& args) {
  const auto parsed = parsedOptions(args, {"anchor", "requirement"});
  if (!parsed.error.empty()) {
    std::fprintf(stderr, "ostrel-codesign verify: %s\n", parsed.error.c_str());
    return kUsage;
  }
  const Options& options = parsed.options;
  const auto anchorPath = options.value("anchor");
  const auto text = options.value("requirement");
  if (!anchorPath || !text) {
    std::fprintf(stderr, "ostrel-codesign verify: --anchor and --requirement are required\n");
    return kUsage;
  }
  const auto anchorPem = textOf(*anchorPath);
  if (!anchorPem) {
    std::fprintf(stderr, "ostrel-codesign verify: %s: cannot read\n", anchorPath->c_str());
    return kFailed;
  }
  const auto requirement = ostrel::codesign::compiledAgainst(oneLine(*text), *anchorPem);
  if (!requirement) {
    std::fprintf(
        stderr,
        "ostrel-codesign verify: the requirement does not compile, or the anchor is not one "
        "self-signed PEM certificate\n");
    return kFailed;
  }
  const auto bytes = ostrel::codesign::imageBytes(options.file.c_str());
  const auto verdict = bytes
                           ? ostrel::codesign::verdictFor(*bytes, *requirement)
                           : ostrel::codesign::Verdict{ostrel::codesign::Refusal::kUnreadable, {}};
  const bool valid = verdict.refusal == ostrel::codesign::Refusal::kNone;
  std::fprintf(valid ? stdout : stderr, "%s: %s\n", options.file.c_str(),
               ostrel::codesign::explained(verdict).c_str());
  return valid ? kDone : kFailed;
}

}  // namespace ostrel::codesign_tool

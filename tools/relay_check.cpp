// ostrel-relay-check FILE: the build's own check of the signed relay, made exactly as the
// broker makes it (same requirement text, same embedded anchor, same call), so that a
// relay the broker would refuse fails the build instead of the launch.
#include <cstdio>

#include "broker/relay_requirement.h"
#include "platform/codesign/codesign.h"
#include "platform/codesign/embedded_anchor.h"
#include "platform/codesign/image_file.h"
#include "platform/codesign/requirement.h"
#include "platform/codesign/verification.h"

int main(int argc, char** argv) {
  namespace codesign = ostrel::codesign;
  if (argc != 2) {
    std::fputs("usage: ostrel-relay-check FILE\n", stderr);
    return 2;
  }
  const codesign::RequirementPtr requirement(
      codesign::compiledRequirement(ostrel::relayRequirement()));
  if (!requirement) {
    std::fputs(
        "ostrel-relay-check: the relay requirement does not compile against the embedded anchor\n",
        stderr);
    return 1;
  }
  if (codesign::fileSatisfies(argv[1], *requirement)) return 0;
  const auto bytes = codesign::imageBytes(argv[1]);
  const auto said =
      codesign::explained(bytes ? codesign::verdictFor(*bytes, *requirement)
                                : codesign::Verdict{codesign::Refusal::kUnreadable, {}});
  std::fprintf(stderr, "ostrel-relay-check: %s: the broker would refuse it: %s\n", argv[1],
               said.c_str());
  return 1;
}

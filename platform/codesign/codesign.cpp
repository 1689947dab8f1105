#include "platform/codesign/codesign.h"

namespace ostrel::codesign {

// Not yet implemented: refuses everything.
struct Requirement {};

Requirement* compiledRequirement(std::string_view) { return nullptr; }
bool fileSatisfies(const char*, const Requirement&) { return false; }
bool processSatisfies(pid_t, const Requirement&) { return false; }
void released(Requirement* requirement) { delete requirement; }

}  // namespace ostrel::codesign

// Code signatures on Linux: does a file, or a running process, carry a valid signature
// that satisfies a code requirement? Every failure is a refusal; nothing is logged.
// "anchor apple generic" means the root certificate compiled into this build
// (OSTREL_CODESIGN_ANCHOR). platform/codesign/requirement.h lists the accepted text and
// verification.h what a valid signature is.
#pragma once

#include <string_view>
#include <sys/types.h>

namespace ostrel::codesign {

struct Requirement;

// One-time set-up, reading no input: initialises OpenSSL without its configuration file and
// decodes and checks this build's anchor, so that the first check costs no more than any
// other. Optional (the first compiledRequirement does it otherwise); false when the anchor
// is unusable, and then every requirement fails to compile.
bool prepared();

// Compiles requirement text; null when the text is not exactly of the accepted forms.
// Each call compiles afresh; only the decoded anchor is shared.
Requirement* compiledRequirement(std::string_view text);

// True when the file at path is validly signed and satisfies the requirement.
bool fileSatisfies(const char* path, const Requirement& requirement);

// True when the running image of process pid is validly signed and satisfies the requirement:
// the file the process executed (through /proc/PID/exe, whatever its path holds now), not
// the libraries it maps. Meant for a process stopped before its first instruction.
bool processSatisfies(pid_t pid, const Requirement& requirement);

// Releases a compiled requirement; accepts null.
void released(Requirement* requirement);

}  // namespace ostrel::codesign

// Code signatures on Linux: does a file, or a running process, carry a valid signature
// that satisfies a code requirement? Every failure is a refusal.
#pragma once

#include <string_view>
#include <sys/types.h>

namespace ostrel::codesign {

struct Requirement;

// Compiles requirement text; null when the text is not exactly of the accepted forms.
Requirement* compiledRequirement(std::string_view text);

// True when the file at path is validly signed and satisfies the requirement.
bool fileSatisfies(const char* path, const Requirement& requirement);

// True when the running image of process pid is validly signed and satisfies the requirement.
bool processSatisfies(pid_t pid, const Requirement& requirement);

// Releases a compiled requirement; accepts null.
void released(Requirement* requirement);

}  // namespace ostrel::codesign

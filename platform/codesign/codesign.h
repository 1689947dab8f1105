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

// prepared() for a program that never shows OpenSSL's messages, ends without its clean-up
// at exit and uses no cipher, as the broker does: neither the error strings, nor the exit
// handler, nor the table of cipher names are set up. Must come before any other call into
// OpenSSL to have that effect.
bool preparedForLaunches();

// Compiles requirement text; null when the text is not exactly of the accepted forms.
// Each call compiles afresh; only the decoded anchor is shared.
Requirement* compiledRequirement(std::string_view text);

// True when the file at path is validly signed and satisfies the requirement.
bool fileSatisfies(const char* path, const Requirement& requirement);

// The same for the regular file open as `image`, read from its start: the static check of
// a launch, made on the sealed copy (image_file.h) that is then executed.
bool imageSatisfies(int image, const Requirement& requirement);

// The dynamic check of a launch: true when the executable of process pid, as a trusted
// procfs shows it (common/procfs.h), is the very file `image` (same device and inode) and
// that file still carries every seal of kImageSeals, so that its bytes are still the ones
// imageSatisfies read. Meant for a process held before its first instruction.
bool processRunsImage(pid_t pid, int image);

// True when the running image of process pid is validly signed and satisfies the requirement:
// the file the process executed (its executable in a trusted procfs, whatever its path
// holds now), not the libraries it maps, read and checked in full.
bool processSatisfies(pid_t pid, const Requirement& requirement);

// Releases a compiled requirement; accepts null.
void released(Requirement* requirement);

}  // namespace ostrel::codesign

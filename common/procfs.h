// /proc believed only where it is the kernel's own: anyone with a user and a mount namespace
// can lay a tmpfs over /proc whose "self/fd" or "PID/exe" says what they like.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/unique_fd.h"

namespace ostrel {

// /proc as a directory descriptor, only when it is procfs and its "self" names this
// process; invalid otherwise. Every other /proc path is opened relative to it.
UniqueFd procfsRoot();

// `relative` under a trusted root (for example "self/fd" or "1234/exe"), opened with
// `flags` (O_CLOEXEC is added) and checked to be procfs itself; invalid otherwise.
UniqueFd procfsOpened(const UniqueFd& root, const char* relative, int flags);

// The whole text of `relative` under a trusted root (for example "self/maps"); empty when
// /proc is not trusted or a read fails.
std::optional<std::string> procfsText(const char* relative);

// The value of one "Name:\t" line of /proc/self/status, copied into `value` (NUL-ended);
// false when /proc is not trusted, the field is absent or does not fit.
bool statusField(std::string_view name, char* value, std::size_t capacity);

}  // namespace ostrel

// The relay file as the launch opens it: reached by descriptors, and only where no user
// other than root and the broker's own could have replaced or changed it.
#pragma once

#include <string>
#include <string_view>

#include "common/unique_fd.h"

namespace ostrel::starter {

// The regular file at the absolute `path`, opened for reading without blocking. The path
// is walked from "/" one entry at a time, each opened relative to the one before without
// following a symbolic link. Every directory on the way and the file must be owned by root
// or by this process's effective user; a directory writable by group or others is
// accepted only when it is sticky and the next entry is owned by root or that user; the
// file must not be writable by group or others. Invalid when any of this fails, when an
// entry is a symbolic link, or when the file is not a regular one (a FIFO, a device, a
// socket, a directory). `problem`, when given, names the entry refused and why, for
// `ostrel-host --check`; the broker itself says nothing.
UniqueFd relayOpened(std::string_view path, std::string* problem = nullptr);

}  // namespace ostrel::starter

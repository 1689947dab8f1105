// Which directory keeps this process from a path: the answer to "Permission denied" that
// names what to change, for the messages of ostrel-host and ostrel-check.
#pragma once

#include <string>

namespace ostrel {

// The first directory on `path`, from "/" (or the working directory) down to the entry's
// parent, that this process may not search; symbolic links resolved where it can tell.
// Empty when every one may be searched, or when the path cannot be walked for another
// reason.
std::string unsearchableDirectory(const std::string& path);

}  // namespace ostrel

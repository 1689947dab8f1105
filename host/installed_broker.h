// Where an installed host finds the broker when it names none.
#pragma once

#include <string>

namespace ostrel::host {

// "<prefix>/libexec/ostrel/ostrel-starter" when the running program lies in "<prefix>/bin"
// (any directory name) and that file can be executed; otherwise "ostrel-starter" beside the
// running program. Empty when the program's own path cannot be read: never a name relative
// to the working directory.
std::string installedBroker();

}  // namespace ostrel::host

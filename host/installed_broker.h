// Where an installed host finds the broker when it names none.
#pragma once

#include <string>

namespace ostrel::host {

// The installed broker relative to the running program's directory (normally
// ../libexec/ostrel/ostrel-starter) when it can be executed; otherwise "ostrel-starter" beside
// the running program, as a build tree has it. Empty when the program's own path cannot be read:
// never a name relative to the working directory.
std::string installedBroker();

}  // namespace ostrel::host

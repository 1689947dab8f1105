// Where ostrel-host finds the broker when it is not told.
#pragma once

#include <string>

namespace ostrel::host {

// The installed broker relative to this program's own directory (config::kBrokerFromHost,
// normally ../libexec/ostrel/ostrel-starter), else the ostrel-starter beside this program,
// as a build tree has it. Never relative to the working directory: empty when this
// program's own path is unknown.
std::string defaultBroker();

}  // namespace ostrel::host

// Where the broker is found when a host names none.
#pragma once

#include <string>

#include "host/broker_process.h"

namespace ostrel::host {

// Starts the broker at `path`, or, when `path` is null, the installed one: the first of
// config::kInstalledBrokers (the packages' under /usr, which their pkg-config file names,
// then the configured prefix's libexec/ostrel/ostrel-starter) that exists and starts. Never a path found through the working
// directory or the host program's. Keeps startFailure() for the calling thread. When none
// starts, the broker returned carries the error of the last path tried.
Broker brokerFound(const char* path);

// Why the calling thread's last start failed: each path tried, in order, with the reason,
// as "PATH: REASON" joined by "; ". Empty after a start that succeeded. Per thread, so
// that hosts starting brokers on several threads each read their own.
const char* startFailure();

// Sets startFailure() for a start that failed before any path was tried.
void startFailureKept(const std::string& text);

// ostrel-host's broker, found from the program's own directory: ../libexec/ostrel/ostrel-starter
// (the install layout) when it can be executed, otherwise "ostrel-starter" beside the
// program, as a build tree has it. Empty when the program's own path cannot be read: never
// a name relative to the working directory.
std::string brokerBesideProgram();

}  // namespace ostrel::host

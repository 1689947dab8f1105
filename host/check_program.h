// Where ostrel-host finds the program that carries out `--check`.
#pragma once

#include <string>

namespace ostrel::host {

// ostrel-check in the directory of the broker at `broker`: of the file it leads to when it
// exists (symbolic links resolved, as the check resolves them to find the relay), else of the
// path as given. The install rules and the build tree put it there.
std::string checkProgramBeside(const std::string& broker);

}  // namespace ostrel::host

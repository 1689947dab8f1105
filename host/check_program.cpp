#include "host/check_program.h"

#include <climits>
#include <cstdlib>

namespace ostrel::host {

std::string checkProgramBeside(const std::string& broker) {
  char resolved[PATH_MAX];
  const std::string path = realpath(broker.c_str(), resolved) != nullptr ? resolved : broker;
  const std::size_t slash = path.rfind('/');
  // A bare name is one in the working directory, as the broker itself would be run.
  const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash);
  return directory + "/ostrel-check";
}

}  // namespace ostrel::host

#include "broker/relay_path.h"

#include <climits>
#include <unistd.h>

#include "common/procfs.h"

namespace ostrel::starter {

std::string relayPathBeside(std::string_view executable) {
  const std::size_t cut = executable.rfind('/');
  if (cut == std::string_view::npos || cut == 0) return {};
  std::string relay(executable.substr(0, cut + 1));
  relay += kRelayName;
  if (relay.size() > kLongestRelayPath) return {};
  return relay;
}

std::string relayPathOfThisProcess() {
  const UniqueFd root = procfsRoot();
  if (!root.valid()) return {};
  // Room for the longest path the kernel gives and one byte more, to see a cut.
  char path[PATH_MAX + 1];
  const ssize_t length = readlinkat(root.get(), "self/exe", path, sizeof path);
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof path) return {};
  const std::string_view executable(path, static_cast<std::size_t>(length));
  // The kernel's mark for a file no longer in its directory.
  if (executable.ends_with(" (deleted)")) return {};
  return relayPathBeside(executable);
}

}  // namespace ostrel::starter

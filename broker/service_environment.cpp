/*
 * Decides whether an environment holds nothing but names from a fixed list or the locale prefix,
 * cutting each entry at its first equals sign and stopping at the first that fails.
 */
#include "broker/service_environment.h"

#include <cstddef>
#include <string_view>

namespace ostrel::starter {
namespace {

constexpr std::string_view kServiceVariables[] = {
    "PATH",       "LANG",          "LANGUAGE",         "USER",           "LOGNAME",
    "HOME",       "SHELL",         "INVOCATION_ID",    "SYSTEMD_EXEC_PID", "JOURNAL_STREAM",
    "LISTEN_FDS", "LISTEN_PID",    "LISTEN_FDNAMES",
};

bool serviceVariable(std::string_view name) {
  for (const std::string_view known : kServiceVariables) {
    if (name == known) return true;
  }
  // The length test refuses a bare LC_: LC_ALL passes, LC_ does not.
  return name.size() > 3 && name.starts_with("LC_");
}

}  // namespace

bool environmentFromServiceManagerOnly(const char* const* environment) {
  // A null vector ends the loop before any entry is read, so it counts as empty.
  for (std::size_t i = 0; environment != nullptr && environment[i] != nullptr; ++i) {
    const std::string_view entry = environment[i];
    const std::size_t equals = entry.find('=');
    if (equals == std::string_view::npos || !serviceVariable(entry.substr(0, equals))) return false;
  }
  return true;
}

}  // namespace ostrel::starter

#include "host/request_file.h"

#include <cstring>
#include <fcntl.h>

#include "common/io.h"
#include "common/unique_fd.h"

namespace ostrel::host {

namespace {

// Far above either record size: a wrong file is reported as such rather than read whole.
constexpr std::size_t kRequestLimit = 64 * 1024;

bool standardInput(const char* path) { return path == nullptr || std::strcmp(path, "-") == 0; }

}  // namespace

bool requestRead(const char* path, std::vector<std::uint8_t>& request) {
  UniqueFd file;
  if (!standardInput(path)) {
    file.reset(open(path, O_RDONLY | O_CLOEXEC));
    if (!file.valid()) return false;
  }
  return readToEnd(file.valid() ? file.get() : 0, request, kRequestLimit);
}

std::string requestSource(const char* path) {
  return standardInput(path) ? "standard input" : path;
}

std::string requestUnreadable(const char* path) {
  return "cannot read the request from " + requestSource(path) +
         ": missing, unreadable or over 64 KiB";
}

}  // namespace ostrel::host

/*
 * Opens and reads files under /proc, checking at each step that procfs itself answers. procfsRoot
 * vets the mount, procfsOpened opens relative to that descriptor, procfsText reads the whole file,
 * and statusField picks one line out of such a text. An invalid descriptor or an empty optional
 * passes a failure up this chain.
 */
#include "common/procfs.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "common/io.h"

namespace ostrel {
namespace {

bool isProcfs(int fd) {
  struct statfs filesystem {};
  return fstatfs(fd, &filesystem) == 0 && filesystem.f_type == PROC_SUPER_MAGIC;
}

// A procfs of another PID namespace (mounted by whoever made this mount namespace) shows
// other processes under the same numbers; its "self" then is not this process.
bool selfIsThisProcess(int root) {
  char link[32];
  const ssize_t length = readlinkat(root, "self", link, sizeof link);
  // readlinkat adds no NUL and cuts silently, so a result that fills the buffer may be incomplete
  // and is refused.
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof link) return false;
  char expected[32];
  const int written = std::snprintf(expected, sizeof expected, "%d", static_cast<int>(getpid()));
  return written == length && std::memcmp(link, expected, static_cast<std::size_t>(length)) == 0;
}

}  // namespace

UniqueFd procfsRoot() {
  UniqueFd root(open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (!root.valid() || !isProcfs(root.get()) || !selfIsThisProcess(root.get())) return {};
  return root;
}

UniqueFd procfsOpened(const UniqueFd& root, const char* relative, int flags) {
  if (!root.valid()) return {};
  UniqueFd opened(openat(root.get(), relative, flags | O_CLOEXEC));
  // Checked again because a mount over an entry, or a link leading out of /proc, can end on
  // another filesystem.
  if (!opened.valid() || !isProcfs(opened.get())) return {};
  return opened;
}

std::optional<std::string> procfsText(const char* relative) {
  const UniqueFd file = procfsOpened(procfsRoot(), relative, O_RDONLY);
  if (!file.valid()) return std::nullopt;
  std::string text;
  if (!readToEnd(file.get(), text, std::numeric_limits<std::size_t>::max())) return std::nullopt;
  return text;
}

bool statusField(std::string_view name, char* value, std::size_t capacity) {
  const std::optional<std::string> status = procfsText("self/status");
  if (!status || capacity == 0) return false;
  const std::string_view whole(*status);
  for (std::size_t line = 0; line < whole.size();) {
    std::size_t end = whole.find('\n', line);
    if (end == std::string_view::npos) end = whole.size();
    const std::string_view current = whole.substr(line, end - line);
    // The colon must follow the name directly, so "Seccomp" does not match "Seccomp_filters:".
    if (current.size() > name.size() + 1 && current.substr(0, name.size()) == name &&
        current[name.size()] == ':') {
      std::string_view field = current.substr(name.size() + 1);
      while (!field.empty() && (field.front() == '\t' || field.front() == ' '))
        field.remove_prefix(1);
      // One byte is kept for the NUL: a 4-character value needs a capacity of 5.
      if (field.size() >= capacity) return false;
      std::memcpy(value, field.data(), field.size());
      value[field.size()] = '\0';
      return true;
    }
    // After a last line without a newline this is one past the size, which ends the loop.
    line = end + 1;
  }
  return false;
}

}  // namespace ostrel

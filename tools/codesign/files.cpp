/*
 * Reads small inputs whole and replaces outputs through a temporary file, reporting failure as an
 * empty optional or false, without the cause.
 */
#include "tools/codesign/files.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/io.h"
#include "common/unique_fd.h"

namespace ostrel::codesign_tool {

namespace {

constexpr std::size_t kMaxText = 1024 * 1024;

}  // namespace

std::optional<std::string> textOf(const std::string& path) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) return std::nullopt;
  std::string text;
  if (!readToEnd(fd.get(), text, kMaxText)) return std::nullopt;
  return text;
}

std::optional<mode_t> modeOf(const std::string& path) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) return std::nullopt;
  // Drops the file type and keeps twelve bits, so 0100755 gives 0755 and set-user-ID, set-group-ID
  // and sticky bits survive.
  return status.st_mode & 07777;
}

bool replacedAtomically(const std::string& path, std::span<const std::uint8_t> bytes, mode_t mode) {
  std::string pending = path + ".XXXXXX";
  std::vector<char> name(pending.begin(), pending.end());
  name.push_back('\0');
  UniqueFd fd(mkostemp(name.data(), O_CLOEXEC));
  if (!fd.valid()) return false;
  // mkostemp creates the file with mode 0600, so the wanted mode is set here, untouched by the
  // umask. The flush must succeed before the rename exposes the new contents.
  const bool written = writtenAll(fd.get(), bytes.data(), bytes.size()) &&
                       fchmod(fd.get(), mode) == 0 && fsync(fd.get()) == 0;
  fd.reset();
  if (!written || rename(name.data(), path.c_str()) != 0) {
    unlink(name.data());
    return false;
  }
  return true;
}

}  // namespace ostrel::codesign_tool

/*
 * Gives the test process its own network and mounts, then changes what it sees at absolute paths
 * by mounting over them. isolated() must succeed first, because it keeps the later mounts from
 * spreading to the host. Files are then placed, made to vanish, or whole directories shown
 * elsewhere, using bind mounts and tmpfs covers. Two process-wide records, of placed files and of
 * covered directories, decide whether a path is rewritten, unmounted, unlinked or covered.
 */
#include "tests/support/namespace.h"

#include <cerrno>
#include <dirent.h>
#include <vector>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <set>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/io.h"
#include "common/unique_fd.h"

namespace ostrel::test {
namespace {

// For a bound placement the file lies in the scratch directory; otherwise it is the placed path
// itself. That decides whether removal starts with an unmount or is a plain unlink.
struct Placement {
  std::string file;    // what we write to
  bool bound = false;  // bind-mounted over an existing file
};

std::map<std::string, Placement>& placements() {
  static std::map<std::string, Placement> all;
  return all;
}

// Directories this process has laid its own tmpfs over: files are created there directly.
std::set<std::string>& covered() {
  static std::set<std::string> all;
  return all;
}

int g_scratchFiles = 0;

// Set up once, on first use. An empty result means failure and is remembered too, so later calls
// do not try again.
const std::string& scratch() {
  // A private tmpfs over /mnt leaves nothing behind on the host; where /mnt is missing, an
  // empty directory under /tmp is the price.
  static const std::string directory = [] {
    if (mount("tmpfs", "/mnt", "tmpfs", 0, "mode=0755,size=16m") == 0) return std::string("/mnt");
    char name[] = "/tmp/ostrel-scratch-XXXXXX";
    if (mkdtemp(name) == nullptr) return std::string();
    if (mount("tmpfs", name, "tmpfs", 0, "mode=0755,size=16m") != 0) return std::string();
    return std::string(name);
  }();
  return directory;
}

// A new network namespace starts with its loopback interface down. The flags are read first so
// that the others survive the update.
bool loopbackUp() {
  UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  if (ioctl(fd.get(), SIOCGIFFLAGS, &request) != 0) return false;
  request.ifr_flags |= IFF_UP | IFF_RUNNING;
  return ioctl(fd.get(), SIOCSIFFLAGS, &request) == 0;
}

bool writtenFile(const std::string& path, std::string_view contents) {
  UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.valid()) return false;
  return writtenAll(fd.get(), contents.data(), contents.size());
}

// Lays a tmpfs over `directory` that shows every entry of the original except `hidden`:
// each is bound back in from a descriptor of the directory opened before the cover.
bool coveredExcept(const std::string& directory, const std::string& hidden) {
  // Must be opened before the mount below: the descriptor keeps naming the original directory once
  // the tmpfs hides it by path. With descriptor 7 and /etc covered, /proc/self/fd/7/hosts is the
  // original and /etc/hosts the new entry.
  UniqueFd original(open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  DIR* listing = opendir(directory.c_str());
  if (!original.valid() || listing == nullptr) {
    if (listing != nullptr) closedir(listing);
    return false;
  }
  std::vector<std::string> names;
  while (const dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    if (name != "." && name != ".." && name != hidden) names.push_back(name);
  }
  closedir(listing);
  if (mount("tmpfs", directory.c_str(), "tmpfs", 0, "mode=0755,size=16m") != 0) return false;
  covered().insert(directory);
  const std::string via = "/proc/self/fd/" + std::to_string(original.get()) + "/";
  for (const std::string& name : names) {
    const std::string source = via + name, target = directory + "/" + name;
    struct stat info {};
    if (fstatat(original.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // Links are recreated, not bound, because mount would follow them to whatever they point at.
    if (S_ISLNK(info.st_mode)) {
      char link[4096];
      const ssize_t length = readlinkat(original.get(), name.c_str(), link, sizeof link - 1);
      if (length < 0) continue;
      link[length] = '\0';
      if (symlink(link, target.c_str()) != 0) return false;
      continue;
    }
    // A bind needs an existing target of the same kind, a directory for a directory and a file for
    // anything else.
    const bool made =
        S_ISDIR(info.st_mode)
            ? mkdir(target.c_str(), 0755) == 0
            : UniqueFd(open(target.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644)).valid();
    if (!made || mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
      return false;
  }
  return true;
}

}  // namespace

bool isolated() {
  if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return false;
  // The new namespace inherits mount propagation from the old one; without this, mounts under a
  // shared root would also appear on the host.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  return loopbackUp();
}

bool placed(const std::string& path, std::string_view contents) {
  auto& all = placements();
  // Rewriting the file in place is enough: a bind shows the same inode, so the new contents appear
  // at the path without another mount.
  if (auto found = all.find(path); found != all.end()) {
    return writtenFile(found->second.file, contents);
  }
  struct stat info {};
  if (stat(path.c_str(), &info) == 0) {
    if (scratch().empty()) return false;
    Placement placement{scratch() + "/" + std::to_string(++g_scratchFiles), true};
    if (!writtenFile(placement.file, contents)) return false;
    if (mount(placement.file.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
    all[path] = placement;
    return true;
  }
  const std::string directory = path.substr(0, path.rfind('/'));
  if (directory.empty()) return false;
  // A directory is covered only once here, as a second tmpfs would hide the files already created
  // in the first. Unlike coveredExcept, this cover starts empty and shows none of the original
  // entries.
  if (covered().count(directory) == 0) {
    if (mount("tmpfs", directory.c_str(), "tmpfs", 0, "mode=0755,size=16m") != 0) return false;
    covered().insert(directory);
  }
  all[path] = Placement{path, false};
  return writtenFile(path, contents);
}

bool removed(const std::string& path) {
  auto& all = placements();
  auto found = all.find(path);
  // Worked out before the erase below, which invalidates the iterator.
  const bool created = found != all.end() && !found->second.bound;
  if (found != all.end()) {
    // Unmounting uncovers the original file, so control goes on to the code below, which hides
    // that as well. The detach works even while the file is open.
    if (found->second.bound && umount2(path.c_str(), MNT_DETACH) != 0) return false;
    all.erase(found);
  }
  if (created) return unlink(path.c_str()) == 0;
  struct stat info {};
  // Looks at the link itself, so a dangling link still counts as present. A path that is already
  // absent is a success.
  if (lstat(path.c_str(), &info) != 0) return errno == ENOENT;
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return false;
  return coveredExcept(path.substr(0, slash), path.substr(slash + 1));
}

bool shownAt(const std::string& directory, const std::string& target) {
  std::string existing = target;
  struct stat info {};
  // Climbs to the deepest ancestor that exists: for /run/a/b with only /run present, it tries
  // /run/a, then stops at /run. Reaching the root is a failure.
  while (stat(existing.c_str(), &info) != 0) {
    existing = existing.substr(0, existing.rfind('/'));
    if (existing.empty()) return false;
  }
  if (existing != target) {
    // The cover lets the missing directories be created in a tmpfs instead of on the underlying
    // filesystem, while the existing entries stay visible.
    if (covered().count(existing) == 0 && !coveredExcept(existing, "")) return false;
    // Continuing the example, this makes /run/a and then /run/a/b. The last step has no further
    // slash and must leave the loop before the increment, where npos + 1 would wrap to 0.
    for (std::size_t slash = target.find('/', existing.size() + 1);;
         slash = target.find('/', slash + 1)) {
      const std::string part = target.substr(0, slash);
      if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
      if (slash == std::string::npos) break;
    }
  }
  return mount(directory.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0;
}

}  // namespace ostrel::test

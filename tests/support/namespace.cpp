#include "tests/support/namespace.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/unique_fd.h"

namespace ostrel::test {
namespace {

struct Placement {
  std::string file;   // what we write to
  bool bound = false; // bind-mounted over an existing file
};

std::map<std::string, Placement>& placements() {
  static std::map<std::string, Placement> all;
  return all;
}

const std::string& scratch() {
  static const std::string directory = [] {
    char name[] = "/tmp/ostrel-scratch-XXXXXX";
    if (mkdtemp(name) == nullptr) return std::string();
    if (mount("tmpfs", name, "tmpfs", 0, "mode=0755,size=16m") != 0) return std::string();
    return std::string(name);
  }();
  return directory;
}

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
  std::size_t done = 0;
  while (done < contents.size()) {
    const ssize_t n = write(fd.get(), contents.data() + done, contents.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

bool isolated() {
  if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return false;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  return loopbackUp();
}

bool placed(const std::string& path, std::string_view contents) {
  auto& all = placements();
  if (auto found = all.find(path); found != all.end()) {
    return writtenFile(found->second.file, contents);
  }
  struct stat info{};
  if (stat(path.c_str(), &info) == 0) {
    if (scratch().empty()) return false;
    Placement placement{scratch() + "/" + std::to_string(all.size()), true};
    if (!writtenFile(placement.file, contents)) return false;
    if (mount(placement.file.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
    all[path] = placement;
    return true;
  }
  const std::string directory = path.substr(0, path.rfind('/'));
  if (directory.empty() || mount("tmpfs", directory.c_str(), "tmpfs", 0, "mode=0755,size=16m") != 0) {
    return false;
  }
  all[path] = Placement{path, false};
  return writtenFile(path, contents);
}

bool removed(const std::string& path) {
  auto& all = placements();
  auto found = all.find(path);
  if (found == all.end()) return false;
  const bool gone = found->second.bound ? umount2(path.c_str(), MNT_DETACH) == 0
                                        : unlink(path.c_str()) == 0;
  all.erase(found);
  return gone;
}

}  // namespace ostrel::test

// A stand-in relay that tells the tests how it was started. It takes its orders from the
// first line of standard input, since it gets no arguments and no environment:
//   "report"  writes its start-up state to standard output, reads standard input to its
//             end, writes "eof\n" to standard error and exits 0;
//   "exit N"  exits with status N;
//   "hold"    writes "held PID\n" to standard output and waits to be killed;
//   "hold-group"  starts a second process in its group that waits too, writes
//             "held PID SECOND\n" and waits to be killed;
//   nothing   (end of input at once) exits 0.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

std::string line() {
  std::string text;
  char byte = 0;
  for (;;) {
    const ssize_t got = read(0, &byte, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || byte == '\n') return text;
    text.push_back(byte);
  }
}

void out(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t wrote = write(1, text.data() + done, text.size() - done);
    if (wrote <= 0) _exit(3);
    done += static_cast<std::size_t>(wrote);
  }
}

std::string descriptors() {
  DIR* directory = opendir("/proc/self/fd");
  if (directory == nullptr) return "?";
  std::vector<int> open;
  while (const dirent* entry = readdir(directory)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd != dirfd(directory)) open.push_back(fd);
  }
  closedir(directory);
  std::sort(open.begin(), open.end());
  std::string text;
  for (const int fd : open) {
    if (!text.empty()) text += ' ';
    text += std::to_string(fd);
  }
  return text;
}

// The kernel's own lines for the signal mask and dispositions.
std::string signalLines() {
  FILE* status = std::fopen("/proc/self/status", "re");
  if (status == nullptr) return "?\n";
  std::string text;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, status) != nullptr) {
    if (std::strncmp(buffer, "SigBlk:", 7) == 0 || std::strncmp(buffer, "SigIgn:", 7) == 0 ||
        std::strncmp(buffer, "SigCgt:", 7) == 0) {
      text += buffer;
    }
  }
  std::fclose(status);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string order = line();
  if (order == "hold" || order == "hold-group") {
    std::string held = "held " + std::to_string(getpid());
    if (order == "hold-group") {
      const pid_t second = fork();
      if (second < 0) return 4;
      if (second == 0) {
        for (;;)
          pause();
      }
      held += " " + std::to_string(second);
    }
    out(held + "\n");
    for (;;)
      pause();
  }
  if (order.rfind("exit ", 0) == 0) return std::atoi(order.c_str() + 5);
  if (order != "report") return 0;

  int variables = 0;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
    ++variables;
  char cwd[4096] = "?";
  if (getcwd(cwd, sizeof cwd) == nullptr) std::strcpy(cwd, "?");
  std::string report;
  report += "fds: " + descriptors() + "\n";
  report += "env: " + std::to_string(variables) + "\n";
  report += "argc: " + std::to_string(argc) + "\n";
  report += "argv0: " + std::string(argc > 0 ? argv[0] : "") + "\n";
  report += "pid: " + std::to_string(getpid()) + "\n";
  report += "pgid: " + std::to_string(getpgid(0)) + "\n";
  report += "cwd: " + std::string(cwd) + "\n";
  report += signalLines();
  out(report);

  char rest[256];
  while (read(0, rest, sizeof rest) > 0) {
  }
  [[maybe_unused]] const ssize_t ignored = write(2, "eof\n", 4);
  return 0;
}

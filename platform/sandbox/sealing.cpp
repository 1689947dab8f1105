/*
 * Picks the executable ranges out of the process's memory map and seals them one by one with a raw
 * system call. Both steps belong before the relay's filter is loaded: its table has no rule for
 * mseal, so the call would end the process.
 */
#include "platform/sandbox/sealing.h"

#include <cerrno>
#include <charconv>
#include <string>
#include <string_view>
#include <sys/syscall.h>
#include <unistd.h>

#include "common/procfs.h"

namespace ostrel::sandbox {
namespace {

#if defined(SYS_mseal)
constexpr long kMseal = SYS_mseal;
#else
constexpr long kMseal = 462;  // x86_64, Linux 6.10
#endif

bool hexConsumed(std::string_view& text, std::uintptr_t& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (error != std::errc() || end == text.data()) return false;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return true;
}

// One line of /proc/self/maps: "start-end perms offset dev inode [path]".
bool parsed(std::string_view line, Mapping& mapping, bool& executable) {
  if (!hexConsumed(line, mapping.start) || line.empty() || line.front() != '-') return false;
  line.remove_prefix(1);
  if (!hexConsumed(line, mapping.end) || mapping.end <= mapping.start) return false;
  if (line.size() < 5 || line[0] != ' ') return false;
  // With both addresses and the dash consumed, the rest begins like " r-xp", so index 3 is the
  // execute flag.
  executable = line[3] == 'x';
  if (line.ends_with(" [vsyscall]")) executable = false;
  return true;
}

}  // namespace

std::optional<std::vector<Mapping>> executableMappings() {
  const std::optional<std::string> text = procfsText("self/maps");
  if (!text) return std::nullopt;
  std::vector<Mapping> mappings;
  std::string_view rest(*text);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    // A last line without its newline may be cut short, so the whole list fails rather than miss a
    // mapping.
    if (end == std::string_view::npos) return std::nullopt;
    Mapping mapping;
    bool executable = false;
    if (!parsed(rest.substr(0, end), mapping, executable)) return std::nullopt;
    if (executable) mappings.push_back(mapping);
    rest.remove_prefix(end + 1);
  }
  return mappings;
}

bool mappingsSealed(const std::vector<Mapping>& mappings) {
  for (const Mapping& mapping : mappings) {
    if (syscall(kMseal, mapping.start, mapping.end - mapping.start, 0UL) == 0) continue;
    // ENOSYS ends the loop as success; any other error fails the whole call, though mappings
    // already sealed stay sealed.
    return errno == ENOSYS;
  }
  return true;
}

}  // namespace ostrel::sandbox

// ostrel-codesign: signs programs for the broker's code requirement, verifies them, and
// shows what a signature says.
#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "tools/codesign/commands.h"

namespace {

constexpr char kUsageText[] =
    "usage: ostrel-codesign sign --identifier ID --key KEY.pem --cert LEAF.pem [--chain "
    "CHAIN.pem]\n"
    "                            [--output OUT] FILE\n"
    "       ostrel-codesign verify --anchor ROOT.pem --requirement TEXT FILE\n"
    "       ostrel-codesign display FILE\n"
    "       ostrel-codesign --help | --version\n";

// Returns the status as well as printing, so that main can end with a single return statement. The
// usage goes to stderr here but to stdout for --help, where it is the requested output.
int usageError(const std::string& what) {
  std::fprintf(stderr, "ostrel-codesign: %s\n%s", what.c_str(), kUsageText);
  return ostrel::codesign_tool::kUsage;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace ostrel::codesign_tool;
  const std::vector<std::string_view> all(argv + 1, argv + argc);
  // Asked for anywhere, help and the version come before anything else is judged.
  if (std::find(all.begin(), all.end(), "--help") != all.end()) {
    std::fputs(kUsageText, stdout);
    // stdout may be buffered, so a write error, such as a full disk, can first show at this flush.
    return std::fflush(stdout) == 0 ? kDone : kFailed;
  }
  // --help wins when both are given. Either word counts even in a value's place: `sign --key
  // --version` prints the version.
  if (std::find(all.begin(), all.end(), "--version") != all.end()) {
    std::printf("ostrel-codesign %s\n", OSTREL_VERSION);
    return std::fflush(stdout) == 0 ? kDone : kFailed;
  }
  if (all.empty()) return usageError("no command given");
  const std::string_view command = all[0];
  // The check for an empty list above keeps begin() + 1 in range. For `sign --key K F` this leaves
  // `--key`, `K`, `F`.
  const std::vector<std::string_view> args(all.begin() + 1, all.end());
  if (command == "sign") return signCommand(args);
  if (command == "verify") return verifyCommand(args);
  if (command == "display") return displayCommand(args);
  return usageError("unknown command " + std::string(command));
}

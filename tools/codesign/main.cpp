// ostrel-codesign: signs programs for the broker's code requirement, verifies them, and
// shows what a signature says.
#include <cstdio>
#include <string_view>
#include <vector>

#include "tools/codesign/commands.h"

namespace {

constexpr char kUsageText[] =
    "usage: ostrel-codesign sign --identifier ID --key KEY.pem --cert LEAF.pem [--chain CHAIN.pem]\n"
    "                            [--output OUT] FILE\n"
    "       ostrel-codesign verify --anchor ROOT.pem --requirement TEXT FILE\n"
    "       ostrel-codesign display FILE\n";

}  // namespace

int main(int argc, char** argv) {
  using namespace ostrel::codesign_tool;
  if (argc < 2) {
    std::fputs(kUsageText, stderr);
    return kUsage;
  }
  const std::string_view command = argv[1];
  const std::vector<std::string_view> args(argv + 2, argv + argc);
  if (command == "sign") return signCommand(args);
  if (command == "verify") return verifyCommand(args);
  if (command == "display") return displayCommand(args);
  std::fputs(kUsageText, stderr);
  return kUsage;
}

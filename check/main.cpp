// ostrel-check --broker PATH [--request FILE | -]: every precondition of an exchange through
// the broker at PATH, one line each, then, with a request, one real exchange. This is what
// `ostrel-host --check` runs, from beside the broker: the checks link the broker's and the
// relay's own code, and with it their crypto library, which the host programs do not.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "check/checks.h"
#include "host/request_file.h"

namespace {

constexpr int kUsage = 64;
constexpr int kNoInput = 66;
constexpr char kUsageLine[] = "usage: ostrel-check --broker PATH [--request FILE | -]\n";

struct Options {
  const char* broker = nullptr;
  const char* request = nullptr;
  std::string error;  // what is wrong with the command line, when not empty
};

// Each option once, each with a value; nothing else.
Options parsedOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc && options.error.empty(); i += 2) {
    const std::string option = argv[i];
    const char** value = option == "--broker"    ? &options.broker
                         : option == "--request" ? &options.request
                                                 : nullptr;
    if (value == nullptr) {
      options.error = "unknown argument " + option;
    } else if (*value != nullptr) {
      options.error = option + " given twice";
    } else if (i + 1 == argc || argv[i + 1][0] == '\0') {
      options.error = option + " needs a value";
    } else {
      *value = argv[i + 1];
    }
  }
  if (options.error.empty() && options.broker == nullptr) options.error = "--broker is required";
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  // As under ostrel-host, which this program replaces: a write to a closed pipe fails, and
  // the check goes on to its status.
  std::signal(SIGPIPE, SIG_IGN);
  const Options options = parsedOptions(argc, argv);
  if (!options.error.empty()) {
    std::fprintf(stderr, "ostrel-check: %s\n%s", options.error.c_str(), kUsageLine);
    return kUsage;
  }
  if (options.request == nullptr) return ostrel::check::checksRun(options.broker);
  std::vector<std::uint8_t> request;
  if (!ostrel::host::requestRead(options.request, request)) {
    std::fprintf(stderr, "ostrel-check: %s\n",
                 ostrel::host::requestUnreadable(options.request).c_str());
    return kNoInput;
  }
  return ostrel::check::checksRun(options.broker, &request,
                                  ostrel::host::requestSource(options.request));
}

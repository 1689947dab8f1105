// ostrel-host: one exchange through the broker, for scripts and for trying a deployment.
// The exchange is built on the C interface alone, as any host application's is.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "common/io.h"
#include "common/unsearchable.h"
#include "host/check_program.h"
#include "host/installed_broker.h"
#include "host/request_file.h"
#include "host/service_check.h"
#include "ostrel/config.h"
#include "ostrel/host.h"

namespace {

constexpr int kUsage = 64;
constexpr int kNoInput = 66;
constexpr int kRequestRefused = 65;  // the relay's own statuses
constexpr int kNoAnswer = 69;
constexpr int kRefused = 70;
constexpr int kFailed = 71;
constexpr int kNoCheck = 72;
constexpr int kOutputFailed = 74;
constexpr std::size_t kOutputLimit = 64 * 1024;
constexpr int kTimeoutMs = 60000;

constexpr char kUsageLine[] =
    "usage: ostrel-host [--broker PATH | --unix-socket PATH] [REQUEST_FILE | -]\n";
constexpr char kHelp[] =
    "       ostrel-host [--broker PATH] --check [--request REQUEST_FILE]\n"
    "       ostrel-host --unix-socket PATH --check\n"
    "       ostrel-host --help | --version\n"
    "\n"
    "Reads a request record from REQUEST_FILE (standard input, not a terminal, when absent\n"
    "or \"-\"), starts the broker (by default the installed ostrel-starter: ../libexec/ostrel/ "
    "beside this\n"
    "program's directory, else beside this program), carries out one exchange, writes the\n"
    "relay's standard output (the answer record) to standard output and its status line to\n"
    "standard error, and exits with the relay's exit status. Its own statuses:\n"
    "  64  usage error            66  the request could not be read\n"
    "  70  the broker refused to start the relay\n"
    "  71  the broker or the exchange failed, or the relay ended without an exit status\n"
    "  72  --check: the check program beside the broker could not be run\n"
    "  74  the answer could not be written to standard output\n"
    "\n"
    "A failing exchange (69, 70, 71) adds one line naming the next step, unless there is\n"
    "no broker to start; a refused request (65) adds the sizes a request record has.\n"
    "\n"
    "--unix-socket PATH connects to the broker the system runs as a service (the\n"
    "ostrel-starter.socket unit, at " OSTREL_SERVICE_SOCKET ") instead of starting one: for a\n"
    "host the system denies network, whose own broker would inherit that. With --check it\n"
    "checks what can be seen from here: the socket, a broker answering on it, and a relay\n"
    "it starts, and names the command that checks the service's side.\n"
    "\n"
    "--check checks every precondition of an exchange without posting a request, one line\n"
    "each, and exits 0 only when all pass. With --request it then carries out one real\n"
    "exchange with the relay's own code, unconfined, one line per step, and exits 0 only\n"
    "when the relay would answer: the request IS sent to the service. The check is the\n"
    "program ostrel-check in the broker's directory, run in this program's place.\n"
    "--version prints the version, the service host, the signing identifiers and the CA bundle.\n";

struct Options {
  bool help = false;
  bool version = false;
  bool check = false;
  const char* broker = nullptr;  // the installed one when null
  const char* socket = nullptr;  // --unix-socket: the service's, in place of a broker
  const char* request = nullptr;
  const char* checkRequest = nullptr;  // --request, for --check
  std::string error;                   // what is wrong with the command line, when not empty
};

Options parsedOptions(int argc, char** argv) {
  Options options;
  bool operandsOnly = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (operandsOnly || arg == "-" || arg.empty() || arg[0] != '-') {
      if (options.request != nullptr) {
        options.error = "more than one request file";
      } else if (arg.empty()) {
        options.error = "the request file name is empty";
      }
      if (!options.error.empty()) return options;
      options.request = argv[i];
    } else if (arg == "--") {
      operandsOnly = true;
    } else if (arg == "--help") {
      options.help = true;
      return options;
    } else if (arg == "--version") {
      options.version = true;
      return options;
    } else if (arg == "--check") {
      options.check = true;
    } else if (arg == "--broker") {
      if (i + 1 == argc || argv[i + 1][0] == '\0') {
        options.error = "--broker needs a path";
        return options;
      }
      options.broker = argv[++i];
    } else if (arg == "--unix-socket") {
      if (i + 1 == argc || argv[i + 1][0] == '\0') {
        options.error = "--unix-socket needs a path";
        return options;
      }
      options.socket = argv[++i];
    } else if (arg == "--request") {
      if (i + 1 == argc || argv[i + 1][0] == '\0') {
        options.error = "--request needs a file";
        return options;
      }
      options.checkRequest = argv[++i];
    } else {
      options.error = "unknown option " + arg;
      return options;
    }
  }
  return options;
}

int failed(int status, const char* what, const char* detail = nullptr) {
  if (detail != nullptr) {
    std::fprintf(stderr, "ostrel-host: %s: %s\n", what, detail);
  } else {
    std::fprintf(stderr, "ostrel-host: %s\n", what);
  }
  return status;
}

int versionShown() {
  std::printf("ostrel-host %s\nservice host: %s\nteam: %s\nrelay: %s\nca bundle: %s\n",
              OSTREL_VERSION, std::string(ostrel::config::kServiceHost).c_str(),
              std::string(ostrel::config::kTeamIdentifier).c_str(),
              std::string(ostrel::config::kRelayIdentifier).c_str(), ostrel::config::kCaBundle);
  return std::fflush(stdout) == 0 ? 0 : kOutputFailed;
}

int helpShown() {
  std::fputs(kUsageLine, stdout);
  std::fputs(kHelp, stdout);
  return std::fflush(stdout) == 0 ? 0 : kOutputFailed;
}

// Why `path` cannot be reached when a directory on it may not be searched by this user,
// naming that directory; else `otherwise`.
std::string unreachable(const std::string& path, const std::string& otherwise) {
  const std::string directory = ostrel::unsearchableDirectory(path);
  if (directory.empty()) return otherwise;
  return path + ": Permission denied: this user may not search " + directory + ": chmod 0755 " +
         directory;
}

// Where the install rules put the broker, given the place the kit falls back to (this
// program's directory).
std::string installedPlace(const std::string& fallback) {
  return fallback.substr(0, fallback.rfind('/') + 1) +
         std::string(ostrel::config::kBrokerFromHost) + "/ostrel-starter";
}

// The broker that will be started, or why there is none.
std::string brokerFound(const Options& options, std::string& problem) {
  const std::string broker =
      options.broker != nullptr ? options.broker : ostrel::host::brokerBesideProgram();
  if (broker.empty()) {
    problem = "no broker: this program's own path cannot be read";
  } else if (access(broker.c_str(), X_OK) != 0) {
    problem = unreachable(broker, "no broker at " + broker);
    if (options.broker == nullptr) {
      // The installed place was tried first; the kit fell back to this program's directory.
      const std::string installed = installedPlace(broker);
      problem = unreachable(installed, problem + " nor at " + installed);
    }
  }
  return broker;
}

// After a failed exchange, the one command that tells why.
void nextStepNamed(const Options& options) {
  std::string command = "ostrel-host";
  if (options.broker != nullptr) command += std::string(" --broker ") + options.broker;
  // The service's side is the operator's to check; this side's check names how.
  if (options.socket != nullptr) {
    std::fprintf(stderr, "ostrel-host: to see why, run: %s --unix-socket %s --check\n",
                 command.c_str(), options.socket);
    return;
  }
  const bool named = options.request != nullptr && std::strcmp(options.request, "-") != 0;
  command += std::string(" --check --request ") + (named ? options.request : "FILE");
  std::fprintf(stderr, "ostrel-host: to see why, run: %s\n", command.c_str());
}

// After the relay refused the request: what a request record is, against what was sent.
void requestFormNamed(const Options& options, std::size_t size) {
  std::fprintf(stderr,
               "ostrel-host: %s holds %zu bytes: a request record has %d bytes (byte 1, then %c "
               "or %c) or %d bytes (byte 1, then %c or %c)\n",
               ostrel::host::requestSource(options.request).c_str(), size,
               OSTREL_SHORT_REQUEST_SIZE, OSTREL_SHORT_REQUEST_KINDS[0],
               OSTREL_SHORT_REQUEST_KINDS[1], OSTREL_LONG_REQUEST_SIZE,
               OSTREL_LONG_REQUEST_KINDS[0], OSTREL_LONG_REQUEST_KINDS[1]);
}

int failedExchange(const Options& options, int status, const char* what,
                   const char* detail = nullptr) {
  failed(status, what, detail);
  nextStepNamed(options);
  return status;
}

// `--check` is ostrel-check's, from the broker's directory: run in this process's place, its
// lines and its status are its own. Returns only when it cannot be run.
int checkRun(const Options& options) {
  const std::string broker =
      options.broker != nullptr ? options.broker : ostrel::host::brokerBesideProgram();
  if (broker.empty()) {
    return failed(kNoCheck, "cannot run the check: this program's own path cannot be read");
  }
  const std::string program = ostrel::host::checkProgramBeside(broker);
  // The kit falls back to this program's directory when the installed broker cannot be
  // reached; when that is for want of permission, that is what to report.
  if (options.broker == nullptr && access(broker.c_str(), X_OK) != 0) {
    const std::string installed = installedPlace(broker);
    if (const std::string denied = unreachable(installed, {}); !denied.empty()) {
      return failed(kNoCheck, "cannot run the check", denied.c_str());
    }
  }
  std::vector<const char*> args = {program.c_str(), "--broker", broker.c_str()};
  if (options.checkRequest != nullptr) {
    args.insert(args.end(), {"--request", options.checkRequest});
  }
  args.push_back(nullptr);
  execv(program.c_str(), const_cast<char* const*>(args.data()));
  const int error = errno;
  if (const std::string denied = unreachable(program, {}); !denied.empty()) {
    return failed(kNoCheck, "cannot run the check program", denied.c_str());
  }
  const std::string why = "cannot run the check program " + program;
  return failed(kNoCheck, why.c_str(), std::strerror(error));
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const Options options = parsedOptions(argc, argv);
  if (!options.error.empty()) {
    std::fprintf(stderr, "ostrel-host: %s\n%s", options.error.c_str(), kUsageLine);
    return kUsage;
  }
  if (options.help) return helpShown();
  if (options.version) return versionShown();
  if (options.check && options.request != nullptr) {
    std::fprintf(stderr, "ostrel-host: --check takes no request file\n%s", kUsageLine);
    return kUsage;
  }
  if (options.checkRequest != nullptr && !options.check) {
    std::fprintf(stderr, "ostrel-host: --request goes with --check\n%s", kUsageLine);
    return kUsage;
  }
  if (options.broker != nullptr && options.socket != nullptr) {
    std::fprintf(stderr, "ostrel-host: --broker and --unix-socket exclude each other\n%s",
                 kUsageLine);
    return kUsage;
  }
  if (options.check && options.socket != nullptr) {
    if (options.checkRequest != nullptr) {
      std::fprintf(stderr, "ostrel-host: --request is not for the service's check\n%s", kUsageLine);
      return kUsage;
    }
    return ostrel::host::serviceChecked(options.socket);
  }
  if (options.check) return checkRun(options);
  // A binary record is never typed: without a file, waiting on a terminal would only hang.
  if (options.request == nullptr && isatty(0) == 1) {
    std::fprintf(stderr, "ostrel-host: no request file, and standard input is a terminal\n%s",
                 kUsageLine);
    return kUsage;
  }

  std::vector<unsigned char> request;
  if (!ostrel::host::requestRead(options.request, request)) {
    return failed(kNoInput, ostrel::host::requestUnreadable(options.request).c_str());
  }

  ostrel_reason reason = OSTREL_OK;
  ostrel_broker* broker = nullptr;
  if (options.socket != nullptr) {
    broker = ostrel_connect(options.socket, &reason);
    if (broker == nullptr) {
      ostrel::host::serviceFailureTold(reason);
      return kFailed;
    }
  } else {
    std::string problem;
    const std::string brokerPath = brokerFound(options, problem);
    // No hint here: the check runs from the broker's directory and would fail the same way.
    if (!problem.empty()) return failed(kFailed, "cannot start the broker", problem.c_str());
    broker = ostrel_start(brokerPath.c_str(), &reason);
    if (broker == nullptr) {
      const std::string why = std::string(ostrel_reason_text(reason)) + ": " + brokerPath;
      return failedExchange(options, kFailed, "cannot start the broker", why.c_str());
    }
  }
  std::vector<unsigned char> answerBytes(kOutputLimit), statusBytes(kOutputLimit);
  ostrel_buffer answer{answerBytes.data(), answerBytes.size(), 0};
  ostrel_buffer statusLine{statusBytes.data(), statusBytes.size(), 0};
  int status = -1;
  reason = ostrel_exchange(broker, request.data(), request.size(), kTimeoutMs, &answer, &statusLine,
                           &status);
  ostrel_end(broker);

  // The relay's own words come first, whatever happened after.
  const bool answerWritten = ostrel::writtenAll(1, answer.bytes, answer.length);
  ostrel::writtenAll(2, statusLine.bytes, statusLine.length);
  if (reason == OSTREL_REFUSED)
    return failedExchange(options, kRefused, ostrel_reason_text(reason));
  if (reason != OSTREL_OK) return failedExchange(options, kFailed, ostrel_reason_text(reason));
  if (!answerWritten) return failed(kOutputFailed, "cannot write the answer to standard output");
  if (status == kNoAnswer) nextStepNamed(options);
  if (status == kRequestRefused) requestFormNamed(options, request.size());
  return status;
}

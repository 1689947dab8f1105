// ostrel-host: one exchange through the broker, for scripts and for trying a deployment.
//
//   ostrel-host [--broker PATH] [REQUEST_FILE | -]
//   ostrel-host [--broker PATH] --check
//
// Reads the request record from REQUEST_FILE (standard input when absent or "-"), starts
// the broker (by default the installed one: host/check/broker_location.h), runs one
// exchange, writes the relay's standard output (the answer record) to standard output and its status line to
// standard error, and exits with the relay's exit status. Its own statuses:
//   64  usage error            66  the request could not be read
//   70  the broker refused to start the relay ("N")
//   71  the broker or the exchange failed, or the relay ended without an exit status
//   74  the answer could not be written to standard output
// --check checks the machine instead (host/check/checks.h): 0 when all passed, else 1.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "common/unique_fd.h"
#include "host/broker_process.h"
#include "host/check/broker_location.h"
#include "host/check/checks.h"
#include "host/exchange.h"

namespace {

constexpr int kUsage = 64;
constexpr int kNoInput = 66;
constexpr int kRefused = 70;
constexpr int kFailed = 71;
constexpr int kOutputFailed = 74;
constexpr std::size_t kRequestLimit = 64 * 1024;

int failed(int status, const char* what) {
  std::fprintf(stderr, "ostrel-host: %s\n", what);
  return status;
}

bool readAll(int fd, std::vector<unsigned char>& bytes) {
  unsigned char buffer[4096];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got == 0) return true;
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 || bytes.size() + static_cast<std::size_t>(got) > kRequestLimit) return false;
    bytes.insert(bytes.end(), buffer, buffer + got);
  }
}

bool writtenAll(int fd, const void* data, std::size_t length) {
  const char* next = static_cast<const char*>(data);
  while (length > 0) {
    const ssize_t wrote = write(fd, next, length);
    if (wrote > 0) {
      next += wrote;
      length -= static_cast<std::size_t>(wrote);
    } else if (wrote == 0 || errno != EINTR) {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::string broker = ostrel::host::defaultBroker();
  const char* requestPath = "-";
  int next = 1;
  if (next + 1 < argc && std::strcmp(argv[next], "--broker") == 0) {
    broker = argv[next + 1];
    next += 2;
  }
  if (next + 1 == argc && std::strcmp(argv[next], "--check") == 0) return ostrel::host::check::checksRun(broker);
  if (next < argc) requestPath = argv[next++];
  if (next != argc || requestPath[0] == '\0') {
    return failed(kUsage, "usage: ostrel-host [--broker PATH] [--check | REQUEST_FILE | -]");
  }

  std::vector<unsigned char> request;
  ostrel::UniqueFd file;
  if (std::strcmp(requestPath, "-") != 0) {
    file.reset(open(requestPath, O_RDONLY | O_CLOEXEC));
    if (!file.valid()) return failed(kNoInput, "cannot open the request file");
  }
  if (!readAll(file.valid() ? file.get() : 0, request)) {
    return failed(kNoInput, "cannot read the request (or it is over 64 KiB)");
  }

  ostrel::host::Broker session = ostrel::host::brokerStarted(broker.c_str());
  if (session.pid < 0) return failed(kFailed, "cannot start the broker");
  const ostrel::host::Exchange exchange = ostrel::host::exchanged(session, request);
  ostrel::host::brokerEnded(session);

  // The relay's own words come first, whatever happened after.
  const bool answerWritten = writtenAll(1, exchange.answer.data(), exchange.answer.size());
  writtenAll(2, exchange.statusLine.data(), exchange.statusLine.size());
  if (exchange.refused) return failed(kRefused, "the broker refused to start the relay");
  if (exchange.failure != nullptr) return failed(kFailed, exchange.failure);
  if (!exchange.end.exited) return failed(kFailed, "the relay ended without an exit status");
  if (!answerWritten) return failed(kOutputFailed, "cannot write the answer");
  return exchange.end.status;
}

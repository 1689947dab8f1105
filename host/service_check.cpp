/*
 * Tries the broker service from the host's side and turns connection failures into advice.
 * serviceChecked connects, sends one empty request and prints an ok or FAIL line for each step it
 * reaches; it returns 0 only when the relay gave the expected refusal. serviceFailureTold puts the
 * same advice on standard error. Both take the cause from ostrel_start_failure, so they belong
 * right after the failed connect.
 */
#include "host/service_check.h"

#include <cstdio>
#include <string>

#include "ostrel/config.h"

namespace ostrel::host {
namespace {

constexpr char kEnable[] = "sudo systemctl enable --now ostrel-starter.socket";
// The relay refuses an empty request before it reads its configuration or goes anywhere.
constexpr int kRelayRefused = 65;
constexpr int kCheckTimeoutMs = 20000;

// A refusal can mean a stopped service or too many connections, and the reason does not tell
// which, so that case offers both remedies. Reasons without a case of their own lead to the
// service's journal.
std::string remedy(ostrel_reason reason) {
  switch (reason) {
    case OSTREL_NO_SERVICE: return std::string("the service is not listening there: ") + kEnable;
    case OSTREL_SERVICE_REFUSED:
      return std::string("if the service is stopped: ") + kEnable +
             "; if this user already has as many connections open as it takes, end one";
    // Group membership is taken up at login, so the new group does not count until then.
    case OSTREL_SERVICE_DENIED:
      return std::string("the socket admits the group ") + config::kServiceGroup +
             ": sudo adduser $USER " + config::kServiceGroup + ", then log in again";
    default: return "sudo journalctl -u 'ostrel-starter@*' tells what the service saw";
  }
}

// Flushed at once, so that a finished step shows while the next one may still wait.
bool reported(bool ok, const std::string& line) {
  std::printf("%-4s %s\n", ok ? "ok" : "FAIL", line.c_str());
  std::fflush(stdout);
  return ok;
}

}  // namespace

void serviceFailureTold(ostrel_reason reason) {
  // The path and the cause, in the kit's words or the system's.
  std::fprintf(stderr, "ostrel-host: cannot connect to the service: %s\n", ostrel_start_failure());
  std::fprintf(stderr, "ostrel-host: %s\n", remedy(reason).c_str());
}

int serviceChecked(const char* path) {
  ostrel_reason reason = OSTREL_OK;
  ostrel_broker* broker = ostrel_connect(path, &reason);
  bool all = broker != nullptr;
  if (broker == nullptr) {
    reported(false, "service: " + std::string(ostrel_start_failure()) + ": " + remedy(reason));
  } else {
    reported(true, "service: a broker answers on " + std::string(path));
    unsigned char none = 0;
    char line[256];
    ostrel_buffer answer{&none, sizeof none, 0};
    ostrel_buffer statusLine{line, sizeof line, 0};
    int status = -1;
    reason = ostrel_exchange(broker, &none, 0, kCheckTimeoutMs, &answer, &statusLine, &status);
    ostrel_end(broker);
    // Built from the reported length, not from a terminator. It may be empty, and back() on an
    // empty string is undefined, hence the test first.
    std::string relay(line, statusLine.length);
    if (!relay.empty() && relay.back() == '\n') relay.pop_back();
    // Success here is a refusal: the exchange must complete and the relay exit with exactly 65. An
    // exit status of 0 counts as a failure, and so does the initial -1.
    all = reason == OSTREL_OK && status == kRelayRefused;
    if (all) {
      reported(true, "start: the service's broker started a relay, and it refused an empty "
                     "request as it must");
    } else {
      const std::string why = reason != OSTREL_OK ? ostrel_reason_text(reason)
                                                  : "the relay said \"" + relay +
                                                        "\", exit status " + std::to_string(status);
      reported(false, "start: " + why + ": check the service's side");
    }
  }
  std::printf("note the service's side (its user, its confinement, the network it may reach) is "
              "checked as it runs with: sudo systemctl start ostrel-starter-check.service; "
              "journalctl -o cat -u ostrel-starter-check.service\n");
  std::fflush(stdout);
  return all ? 0 : 1;
}

}  // namespace ostrel::host

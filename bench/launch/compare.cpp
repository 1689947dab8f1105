// The five figures of a launch side by side, measured in interleaved rounds so that a
// changing load on a shared machine weighs on all of them alike:
//   relay          the relay alone, started with the request on its standard input
//   via-broker     one exchange through a broker that keeps running ("s", request, outputs, "e")
//   ostrel-host    ostrel-host, which starts a fresh broker for its one exchange
//   curl           the same POST by curl
//   s-to-S         "s" to "S" on the running broker
// Run by compare.sh inside a private namespace with the service stand-ins; prints medians
// in milliseconds and ratios.
//
//   launch_compare RUNS BIN_DIR REQUEST_FILE -- CURL_ARGS...
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "host/broker_process.h"
#include "host/commands.h"
#include "host/exchange.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Runs a program with `input` as its standard input and its outputs on /dev/null; its
// elapsed milliseconds, or a negative number when it did not exit 0.
double timedRun(const std::vector<std::string>& args, const char* input, bool bare) {
  std::vector<char*> argv;
  for (const std::string& arg : args)
    argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  char* const none[] = {nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input, O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const Clock::time_point start = Clock::now();
  pid_t pid = -1;
  const int failed =
      posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), bare ? none : environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  const double elapsed = msSince(start);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? elapsed : -1;
}

std::vector<unsigned char> fileBytes(const char* path) {
  std::vector<unsigned char> bytes;
  FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return bytes;
  for (int c; (c = std::fgetc(file)) != EOF;)
    bytes.push_back(static_cast<unsigned char>(c));
  std::fclose(file);
  return bytes;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n == 0 ? 0 : (n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5 || std::strcmp(argv[4], "--") != 0) {
    std::fprintf(stderr, "usage: launch_compare RUNS BIN_DIR REQUEST_FILE -- CURL_ARGS...\n");
    return 64;
  }
  const int runs = std::atoi(argv[1]);
  const std::string bin = argv[2];
  const char* requestPath = argv[3];
  const std::vector<std::string> curl(argv + 5, argv + argc);
  const std::vector<unsigned char> request = fileBytes(requestPath);
  const std::vector<std::string> relay = {bin + "/ostrel-tavrin"};
  const std::vector<std::string> host = {bin + "/ostrel-host", requestPath};

  ostrel::host::Broker broker = ostrel::host::brokerStarted((bin + "/ostrel-starter").c_str());
  if (broker.pid < 0) {
    std::fprintf(stderr, "cannot start the broker\n");
    return 1;
  }
  enum { kRelay, kViaBroker, kHost, kCurl, kStarted, kCount };
  const char* names[kCount] = {"relay", "via-broker", "ostrel-host", "curl", "s-to-S"};
  std::vector<double> samples[kCount];
  // One round unmeasured: first use of every file and of the broker's checks.
  for (int round = -1; round < runs; ++round) {
    double ms[kCount] = {};
    ms[kRelay] = timedRun(relay, requestPath, true);
    Clock::time_point start = Clock::now();
    const ostrel::host::Exchange exchange = ostrel::host::exchanged(broker, request);
    ms[kViaBroker] =
        exchange.failure == OSTREL_OK && exchange.end.exited && exchange.end.status == 0
            ? msSince(start)
            : -1;
    ms[kHost] = timedRun(host, requestPath, true);
    ms[kCurl] = timedRun(curl, "/dev/null", false);
    // The launch alone; the relay, given no request, then ends at once.
    start = Clock::now();
    ostrel::host::StartReply started = ostrel::host::relayStarted(broker);
    ms[kStarted] = started.started ? msSince(start) : -1;
    started.input.reset();
    started.output.reset();
    started.error.reset();
    ostrel::host::relayEnded(broker, 10000);
    for (int i = 0; i < kCount; ++i) {
      if (ms[i] < 0) {
        std::fprintf(stderr, "%s failed\n", names[i]);
        return 1;
      }
      if (round >= 0) samples[i].push_back(ms[i]);
    }
  }
  ostrel::host::brokerEnded(broker);

  double medians[kCount];
  for (int i = 0; i < kCount; ++i)
    medians[i] = median(samples[i]);
  std::printf("medians of %d interleaved rounds, milliseconds\n", runs);
  for (int i = 0; i < kCount; ++i)
    std::printf("  %-12s %8.2f\n", names[i], medians[i]);
  std::printf("ratios\n");
  std::printf("  via-broker / relay    %5.2f  (target at most 1.15)\n",
              medians[kViaBroker] / medians[kRelay]);
  std::printf("  ostrel-host / curl    %5.2f  (target at most 0.80)\n",
              medians[kHost] / medians[kCurl]);
  std::printf("  s-to-S / relay        %5.2f  (target at most 0.25, and at most 1 ms)\n",
              medians[kStarted] / medians[kRelay]);
  std::printf("  relay / curl          %5.2f\n", medians[kRelay] / medians[kCurl]);
  return 0;
}

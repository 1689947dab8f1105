// The five figures of a launch side by side, measured in interleaved rounds so that a
// changing load on a shared machine weighs on all of them alike:
//   relay          the relay alone, started with the request on its standard input
//   via-broker     one exchange through a broker that keeps running ("s", request, outputs, "e")
//   ostrel-host    ostrel-host, which starts a fresh broker for its one exchange
//   curl           the same POST by curl
//   s-to-S         "s" to "S" on the running broker
// Each row has its wall time, CPU time, context switches and pages made present per
// exchange (rusage's faults: they count pages populated in one call as well as those faulted
// in one by one; bench/launch/faults.sh counts the traps alone, by process). Every round
// measures the rows once on their own and once with two busy processes beside them
// (started and ended by pid in that round), and, given a second build's bin directory,
// that build's rows as well, so that two builds compare under the same load.
// Run by compare.sh inside a private namespace with the service stand-ins; prints medians
// and ratios.
//
//   launch_compare RUNS BIN_DIR REQUEST_FILE [BASELINE_BIN_DIR] -- CURL_ARGS...
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "host/broker_process.h"
#include "host/commands.h"
#include "host/exchange.h"
#include "tests/support/blocking_kit.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// CPU time, context switches and page faults, as rusage counts them.
struct Cost {
  double cpuMs = 0;
  double switches = 0;
  double faults = 0;
};

Cost costOf(const rusage& usage) {
  const auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return {ms(usage.ru_utime) + ms(usage.ru_stime),
          static_cast<double>(usage.ru_nvcsw + usage.ru_nivcsw),
          static_cast<double>(usage.ru_minflt + usage.ru_majflt)};
}

Cost ownCost() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return costOf(usage);
}

Cost minus(const Cost& a, const Cost& b) {
  return {a.cpuMs - b.cpuMs, a.switches - b.switches, a.faults - b.faults};
}

void add(Cost& total, const Cost& cost) {
  total.cpuMs += cost.cpuMs;
  total.switches += cost.switches;
  total.faults += cost.faults;
}

struct Sample {
  double wallMs = -1;  // negative: the run failed
  Cost cost;
};

// Runs a program with `input` as its standard input and its outputs on /dev/null. Its
// cost is that of the process and of every descendant it reaped (ostrel-host: the broker
// and the relay).
Sample timedRun(const std::vector<std::string>& args, const char* input, bool bare) {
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
  if (failed != 0) return {};
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  const double elapsed = msSince(start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  return {elapsed, costOf(usage)};
}

// Ends a broker by closing its command socket and reaps it: its cost and that of every
// relay it reaped, or nothing when it did not exit 0.
bool brokerCostAdded(ostrel::host::Broker& broker, Cost& total) {
  broker.socket.reset();
  int status = 0;
  rusage usage{};
  const bool reaped = wait4(broker.pid, &status, 0, &usage) == broker.pid;
  broker.pid = -1;
  if (!reaped || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
  add(total, costOf(usage));
  return true;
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

enum Row { kRelay, kViaBroker, kHost, kCurl, kStarted, kRows };
const char* const kNames[kRows] = {"relay", "via-broker", "ostrel-host", "curl", "s-to-S"};
enum Load { kQuiet, kBusy, kLoads };

// One build's rows under one load. The two rows through a running broker have a broker
// each, ended after the last round: their relays' cost reaches this process only then, so
// those two rows give CPU time and switches as means over the run (the broker's own start
// and end taken off), the others as medians.
struct Rows {
  std::vector<double> wall[kRows], cpu[kRows], switches[kRows], faults[kRows];
  ostrel::host::Broker brokers[2];  // via-broker, s-to-S
  Cost brokerSide[2];               // summed over the rounds, this process's share
  int exchanges = 0;
};

struct Build {
  std::string bin;
  Cost brokerStartAndEnd;
  Rows rows[kLoads];
};

bool brokersStarted(Build& build) {
  // What a broker costs with no exchange at all, to take off the two broker rows.
  ostrel::host::Broker idle = ostrel::host::brokerStarted((build.bin + "/ostrel-starter").c_str());
  if (idle.pid < 0 || !brokerCostAdded(idle, build.brokerStartAndEnd)) return false;
  for (Rows& rows : build.rows) {
    for (ostrel::host::Broker& broker : rows.brokers) {
      broker = ostrel::host::brokerStarted((build.bin + "/ostrel-starter").c_str());
      if (broker.pid < 0) return false;
    }
  }
  return true;
}

// One round of the five rows; false when one failed.
bool measured(Build& build, Rows& rows, const std::vector<unsigned char>& request,
              const char* requestPath, const std::vector<std::string>& curl, bool kept) {
  Sample samples[kRows];
  samples[kRelay] = timedRun({build.bin + "/ostrel-tavrin"}, requestPath, true);

  Cost before = ownCost();
  Clock::time_point start = Clock::now();
  const ostrel::host::Exchange exchange = ostrel::host::exchanged(rows.brokers[0], request);
  if (exchange.failure == OSTREL_OK && exchange.end.exited && exchange.end.status == 0) {
    samples[kViaBroker] = {msSince(start), minus(ownCost(), before)};
  }
  samples[kHost] = timedRun({build.bin + "/ostrel-host", requestPath}, requestPath, true);
  samples[kCurl] = timedRun(curl, "/dev/null", false);

  // The launch alone; the relay, given no request, then ends at once.
  before = ownCost();
  start = Clock::now();
  ostrel::host::StartReply started = ostrel::host::relayStarted(rows.brokers[1]);
  if (started.started) samples[kStarted] = {msSince(start), minus(ownCost(), before)};
  started.input.reset();
  started.output.reset();
  started.error.reset();
  ostrel::host::relayEnded(rows.brokers[1], ostrel::host::deadlineIn(10000));

  for (int row = 0; row < kRows; ++row) {
    if (samples[row].wallMs < 0) {
      std::fprintf(stderr, "%s (%s) failed\n", kNames[row], build.bin.c_str());
      return false;
    }
  }
  ++rows.exchanges;
  for (int broker = 0; broker < 2; ++broker)
    add(rows.brokerSide[broker], samples[broker == 0 ? kViaBroker : kStarted].cost);
  if (!kept) return true;
  for (int row = 0; row < kRows; ++row) {
    rows.wall[row].push_back(samples[row].wallMs);
    rows.cpu[row].push_back(samples[row].cost.cpuMs);
    rows.switches[row].push_back(samples[row].cost.switches);
    rows.faults[row].push_back(samples[row].cost.faults);
  }
  return true;
}

// Two processes that only spin, started and ended by pid.
struct Busy {
  pid_t pids[2] = {-1, -1};
};

Busy busyStarted() {
  Busy busy;
  for (pid_t& pid : busy.pids) {
    pid = fork();
    if (pid == 0) {
      for (;;)
        asm volatile("");
    }
  }
  return busy;
}

void busyEnded(Busy& busy) {
  for (pid_t& pid : busy.pids) {
    if (pid <= 0) continue;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
}

// Medians per row; CPU and switches of the broker rows as means (see Rows).
struct Figures {
  double wall[kRows], cpu[kRows], switches[kRows], faults[kRows];
};

bool figured(Build& build, Rows& rows, Figures& figures) {
  for (int row = 0; row < kRows; ++row) {
    figures.wall[row] = median(rows.wall[row]);
    figures.cpu[row] = median(rows.cpu[row]);
    figures.switches[row] = median(rows.switches[row]);
    figures.faults[row] = median(rows.faults[row]);
  }
  for (int broker = 0; broker < 2; ++broker) {
    Cost total = rows.brokerSide[broker];
    if (!brokerCostAdded(rows.brokers[broker], total)) return false;
    const int row = broker == 0 ? kViaBroker : kStarted;
    figures.cpu[row] = (total.cpuMs - build.brokerStartAndEnd.cpuMs) / rows.exchanges;
    figures.switches[row] = (total.switches - build.brokerStartAndEnd.switches) / rows.exchanges;
    figures.faults[row] = (total.faults - build.brokerStartAndEnd.faults) / rows.exchanges;
  }
  return true;
}

void printed(const char* title, const Figures& f, const Figures* baseline) {
  std::printf("%s\n", title);
  std::printf("  %-12s %8s %8s %9s %7s", "", "wall ms", "CPU ms", "switches", "faults");
  if (baseline != nullptr)
    std::printf("   %-35s %s", "baseline: wall CPU switches faults", "wall, CPU ratio");
  std::printf("\n");
  for (int row = 0; row < kRows; ++row) {
    const bool mean = row == kViaBroker || row == kStarted;
    std::printf("  %-12s %8.2f %8.2f %8.1f%s %7.0f", kNames[row], f.wall[row], f.cpu[row],
                f.switches[row], mean ? "*" : " ", f.faults[row]);
    if (baseline != nullptr) {
      std::printf("   %8.2f %8.2f %8.1f %7.0f    %5.2f %5.2f", baseline->wall[row],
                  baseline->cpu[row], baseline->switches[row], baseline->faults[row],
                  f.wall[row] / baseline->wall[row], f.cpu[row] / baseline->cpu[row]);
    }
    std::printf("\n");
  }
  const auto ratios = [&](const char* name, int a, int b, bool cpu) {
    std::printf("    %-21s %5.2f", name, f.wall[a] / f.wall[b]);
    std::printf(cpu ? " %5.2f" : "      ", f.cpu[a] / f.cpu[b]);
    if (baseline != nullptr) {
      std::printf("      %5.2f", baseline->wall[a] / baseline->wall[b]);
      if (cpu) std::printf(" %5.2f", baseline->cpu[a] / baseline->cpu[b]);
    }
    std::printf("\n");
  };
  std::printf(baseline != nullptr ? "  ratios (wall, CPU; baseline's after them)\n"
                                  : "  ratios (wall, CPU)\n");
  ratios("relay / curl", kRelay, kCurl, true);
  ratios("via-broker / relay", kViaBroker, kRelay, true);
  ratios("ostrel-host / curl", kHost, kCurl, true);
  ratios("s-to-S / relay", kStarted, kRelay, false);
}

}  // namespace

int main(int argc, char** argv) {
  int separator = 1;
  while (separator < argc && std::strcmp(argv[separator], "--") != 0)
    ++separator;
  if ((separator != 4 && separator != 5) || separator + 1 >= argc) {
    std::fprintf(stderr,
                 "usage: launch_compare RUNS BIN_DIR REQUEST_FILE [BASELINE_BIN_DIR] -- "
                 "CURL_ARGS...\n");
    return 64;
  }
  const int runs = std::atoi(argv[1]);
  const char* requestPath = argv[3];
  const std::vector<std::string> curl(argv + separator + 1, argv + argc);
  const std::vector<unsigned char> request = fileBytes(requestPath);
  std::vector<Build> builds(separator == 5 ? 2 : 1);
  builds[0].bin = argv[2];
  if (builds.size() == 2) builds[1].bin = argv[4];
  for (Build& build : builds) {
    if (!brokersStarted(build)) {
      std::fprintf(stderr, "cannot start the broker of %s\n", build.bin.c_str());
      return 1;
    }
  }

  // One round unmeasured: first use of every file and of the brokers' checks.
  for (int round = -1; round < runs; ++round) {
    for (int load = 0; load < kLoads; ++load) {
      Busy busy;
      if (load == kBusy) busy = busyStarted();
      bool failed = false;
      for (Build& build : builds)
        failed =
            failed || !measured(build, build.rows[load], request, requestPath, curl, round >= 0);
      busyEnded(busy);
      if (failed) return 1;
    }
  }

  Figures figures[2][kLoads];
  for (std::size_t b = 0; b < builds.size(); ++b) {
    for (int load = 0; load < kLoads; ++load) {
      if (!figured(builds[b], builds[b].rows[load], figures[b][load])) {
        std::fprintf(stderr, "a broker of %s did not end well\n", builds[b].bin.c_str());
        return 1;
      }
    }
  }
  const Figures* baseline[kLoads] = {nullptr, nullptr};
  if (builds.size() == 2) {
    baseline[kQuiet] = &figures[1][kQuiet];
    baseline[kBusy] = &figures[1][kBusy];
  }
  std::printf("%d interleaved rounds: medians; * = mean per exchange over the run\n", runs);
  printed("on their own", figures[0][kQuiet], baseline[kQuiet]);
  printed("with two busy processes beside them", figures[0][kBusy], baseline[kBusy]);
  std::printf("slowdown with two busy processes (wall)\n");
  for (int row = 0; row < kRows; ++row) {
    std::printf("  %-12s %5.2f\n", kNames[row],
                figures[0][kBusy].wall[row] / figures[0][kQuiet].wall[row]);
  }
  return 0;
}

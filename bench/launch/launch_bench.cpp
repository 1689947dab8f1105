// The cost of a verified launch: "s" to "S" through the broker with the real signed relay,
// against a plain fork and exec of the same relay file; and the parts of the launch on
// their own. bench/launch/compare.sh sets the launch against whole exchanges. Medians over
// repetitions of one timed launch each.
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "broker/relay_requirement.h"
#include "common/pipes.h"
#include "common/unique_fd.h"
#include "host/broker_process.h"
#include "host/commands.h"
#include "platform/codesign/codesign.h"
#include "platform/codesign/image_file.h"
#include "platform/spawn/spawn.h"
#include "tests/support/blocking_kit.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRepetitions = 40;

const std::string kBin = OSTREL_BIN_DIR;
const std::string kRelay = kBin + "/ostrel-tavrin";

// The relay file, opened once, as the spawn executes a descriptor.
const ostrel::UniqueFd& relayFile() {
  static const ostrel::UniqueFd file(open(kRelay.c_str(), O_RDONLY | O_CLOEXEC));
  return file;
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void drain(int fd) {
  char buffer[4096];
  while (read(fd, buffer, sizeof buffer) > 0) {
  }
}

// The elapsed time of the latest timedLaunch.
double lastLaunchSeconds = 0;

// One launch through the broker, from "s" to "S"; the relay is then given no request, so
// it refuses at once and exits, and "e" collects it. False when nothing was started.
bool timedLaunch(const ostrel::host::Broker& broker, benchmark::State& state) {
  const Clock::time_point start = Clock::now();
  ostrel::host::StartReply reply = ostrel::host::relayStarted(broker);
  lastLaunchSeconds = secondsSince(start);
  state.SetIterationTime(lastLaunchSeconds);
  if (!reply.started) return false;
  reply.input.reset();
  drain(reply.output.get());
  drain(reply.error.get());
  ostrel::host::relayEnded(broker, ostrel::host::deadlineIn(10000));
  return true;
}

// One broker for all repetitions, warmed by a first launch: what a host that keeps its
// broker sees. (A broker's very first launch also pays for its own first use of the
// signature code.)
const ostrel::host::Broker& warmBroker(benchmark::State& state) {
  static ostrel::host::Broker broker = [&] {
    ostrel::host::Broker started = ostrel::host::brokerStarted((kBin + "/ostrel-starter").c_str());
    timedLaunch(started, state);
    return started;
  }();
  return broker;
}

void StartedReply(benchmark::State& state) {
  const ostrel::host::Broker& broker = warmBroker(state);
  for (auto _ : state) {
    if (!timedLaunch(broker, state)) {
      state.SkipWithError("the broker did not start the relay");
      break;
    }
  }
}

// The same from a broker started just before: its first launch.
void FirstStartedReply(benchmark::State& state) {
  for (auto _ : state) {
    ostrel::host::Broker broker = ostrel::host::brokerStarted((kBin + "/ostrel-starter").c_str());
    const bool started = timedLaunch(broker, state);
    ostrel::host::brokerEnded(broker);
    if (!started) {
      state.SkipWithError("the broker did not start the relay");
      break;
    }
  }
}

// The broker's own processor time (user and system, in clock ticks) from /proc.
long brokerTicks(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  FILE* file = std::fopen(path.c_str(), "re");
  if (file == nullptr) return -1;
  char text[1024] = {};
  const std::size_t length = std::fread(text, 1, sizeof text - 1, file);
  std::fclose(file);
  const char* rest = std::strrchr(text, ')');
  if (length == 0 || rest == nullptr) return -1;
  // After ") ": state, then fields 4..13, then utime (14) and stime (15).
  unsigned long user = 0, system = 0;
  if (std::sscanf(rest + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &user,
                  &system) != 2) {
    return -1;
  }
  return static_cast<long>(user + system);
}

// What a launch costs the broker in processor time, which load on the machine does not
// inflate the way it does elapsed time: many launches, one figure.
void BrokerCpuPerLaunch(benchmark::State& state) {
  ostrel::host::Broker broker = ostrel::host::brokerStarted((kBin + "/ostrel-starter").c_str());
  const long before = brokerTicks(broker.pid);
  long launches = 0;
  for (auto _ : state) {
    if (!timedLaunch(broker, state)) {
      state.SkipWithError("the broker did not start the relay");
      break;
    }
    ++launches;
  }
  const long after = brokerTicks(broker.pid);
  if (launches > 0 && before >= 0 && after >= 0) {
    state.counters["broker_cpu_us"] = 1e6 * static_cast<double>(after - before) /
                                      static_cast<double>(sysconf(_SC_CLK_TCK)) /
                                      static_cast<double>(launches);
  }
  ostrel::host::brokerEnded(broker);
}

// fork and execve of the same file, done when the exec has closed a close-on-exec pipe:
// its elapsed seconds, or a negative number when it could not be made.
double plainForkExecSeconds() {
  ostrel::Pipe in = ostrel::madePipe(0), report = ostrel::madePipe();
  if (!in.read.valid() || !report.read.valid()) return -1;
  const Clock::time_point start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in.read.get(), 0);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    char* const argv[] = {const_cast<char*>(kRelay.c_str()), nullptr};
    char* const envp[] = {nullptr};
    execve(kRelay.c_str(), argv, envp);
    _exit(127);
  }
  report.write.reset();
  drain(report.read.get());
  const double seconds = secondsSince(start);
  report.read.reset();
  in.read.reset();
  in.write.reset();
  if (pid < 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return seconds;
}

void PlainForkExec(benchmark::State& state) {
  for (auto _ : state) {
    const double seconds = plainForkExecSeconds();
    if (seconds < 0) {
      state.SkipWithError("fork and exec failed");
      break;
    }
    state.SetIterationTime(seconds);
  }
}

// A launch through a warm broker and a plain fork and exec, back to back in each
// repetition, so that both meet the same load on a shared machine; the counters give
// each time and their ratio (launch over plain), whose median is the figure to judge.
void LaunchOverPlain(benchmark::State& state) {
  const ostrel::host::Broker& broker = warmBroker(state);
  for (auto _ : state) {
    const double plain = plainForkExecSeconds();
    if (plain <= 0 || !timedLaunch(broker, state)) {
      state.SkipWithError("a launch failed");
      break;
    }
    const double launch = lastLaunchSeconds;
    state.counters["plain_us"] = 1e6 * plain;
    state.counters["launch_us"] = 1e6 * launch;
    state.counters["ratio"] = launch / plain;
  }
}

// The suspended spawn alone (fork, traced exec), then resumed and reaped.
void SuspendedSpawn(benchmark::State& state) {
  for (auto _ : state) {
    ostrel::Pipe in = ostrel::madePipe(0), out = ostrel::madePipe(0);
    if (!in.read.valid() || !out.read.valid()) {
      state.SkipWithError("pipe");
      break;
    }
    const Clock::time_point start = Clock::now();
    const pid_t pid = ostrel::spawn::spawnedSuspended(
        relayFile().get(), kRelay.c_str(), in.read.get(), out.write.get(), out.write.get());
    state.SetIterationTime(secondsSince(start));
    in.read.reset();
    in.write.reset();
    out.write.reset();
    if (pid < 1) {
      state.SkipWithError("spawn failed");
      break;
    }
    ostrel::spawn::resumed(pid);
    drain(out.read.get());
    out.read.reset();
    int status = 0;
    waitpid(pid, &status, 0);
  }
}

struct RequirementFree {
  void operator()(ostrel::codesign::Requirement* requirement) const {
    ostrel::codesign::released(requirement);
  }
};

// The static check as the broker makes it: the requirement compiled, the relay file copied
// into a sealed memory file, and the copy checked.
void StaticCheck(benchmark::State& state) {
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    std::unique_ptr<ostrel::codesign::Requirement, RequirementFree> requirement(
        ostrel::codesign::compiledRequirement(ostrel::relayRequirement()));
    const ostrel::UniqueFd copy = ostrel::codesign::sealedCopy(relayFile().get(), "ostrel-tavrin");
    const bool satisfied =
        requirement && ostrel::codesign::imageSatisfies(copy.get(), *requirement);
    state.SetIterationTime(secondsSince(start));
    if (!satisfied) {
      state.SkipWithError("the relay file does not satisfy the requirement");
      break;
    }
  }
}

// The dynamic check of a relay held after its start from a sealed copy.
void DynamicCheck(benchmark::State& state) {
  const ostrel::UniqueFd copy = ostrel::codesign::sealedCopy(relayFile().get(), "ostrel-tavrin");
  for (auto _ : state) {
    ostrel::Pipe in = ostrel::madePipe(0), out = ostrel::madePipe(0);
    if (!copy.valid() || !in.read.valid() || !out.read.valid()) {
      state.SkipWithError("set-up");
      break;
    }
    const pid_t pid = ostrel::spawn::spawnedSuspended(copy.get(), kRelay.c_str(), in.read.get(),
                                                      out.write.get(), out.write.get());
    in.read.reset();
    in.write.reset();
    out.write.reset();
    const Clock::time_point start = Clock::now();
    const bool satisfied = pid >= 1 && ostrel::codesign::processRunsImage(pid, copy.get());
    state.SetIterationTime(secondsSince(start));
    if (pid >= 1) {
      kill(pid, SIGKILL);
      int status = 0;
      waitpid(pid, &status, 0);
    }
    out.read.reset();
    if (!satisfied) {
      state.SkipWithError("the held relay does not satisfy the requirement");
      break;
    }
  }
}

}  // namespace

BENCHMARK(StartedReply)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(FirstStartedReply)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BrokerCpuPerLaunch)->UseManualTime()->Iterations(300)->Unit(benchmark::kMicrosecond);
BENCHMARK(PlainForkExec)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(LaunchOverPlain)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(SuspendedSpawn)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(StaticCheck)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(DynamicCheck)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();

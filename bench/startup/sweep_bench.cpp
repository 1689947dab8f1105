// The start-up sweep of inherited descriptors, against the descriptor-table size.
// The relay's sweep should cost what the open descriptors cost, not what the table holds.
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "relay/started_bare.h"

namespace {

constexpr int kInherited[] = {3, 5, 9, 17, 100, 700};

bool tableSized(long size) {
  const rlimit limit{static_cast<rlim_t>(size), static_cast<rlim_t>(size)};
  return setrlimit(RLIMIT_NOFILE, &limit) == 0 && getdtablesize() == size;
}

void inherit() {
  const int source = open("/dev/null", O_RDONLY);
  for (int fd : kInherited)
    dup2(source, fd);
  if (source > 3) close(source);
}

// What the sweep costs when it visits every entry of the table.
void plainSweep() {
  const int limit = getdtablesize();
  for (int fd = 3; fd < limit; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) close(fd);
  }
}

void StartedBare(benchmark::State& state) {
  if (!tableSized(state.range(0))) {
    state.SkipWithError("cannot set the descriptor-table size");
    return;
  }
  clearenv();
  for (auto _ : state) {
    state.PauseTiming();
    inherit();
    state.ResumeTiming();
    benchmark::DoNotOptimize(ostrel::tavrin::startedBare());
  }
}

void PlainSweep(benchmark::State& state) {
  if (!tableSized(state.range(0))) {
    state.SkipWithError("cannot set the descriptor-table size");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    inherit();
    state.ResumeTiming();
    plainSweep();
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Largest table first, both sweeps per size: lowering the hard limit cannot be undone
  // without CAP_SYS_RESOURCE, which is also what the 1,048,576 size needs. Where it is
  // missing, that size reports an error and the others still run.
  for (long size : {1L << 20, 20000L, 4096L, 1024L}) {
    benchmark::RegisterBenchmark("StartedBare", StartedBare)
        ->Arg(size)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("PlainSweep", PlainSweep)
        ->Arg(size)
        ->Unit(benchmark::kMicrosecond);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

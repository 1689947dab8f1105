// The relay's seccomp program: compiled from the policy table by libseccomp, as every run
// once did, against the build's program with the process id filled in, as it is now.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include "platform/sandbox/seccomp_policy.h"
#include "platform/sandbox/seccomp_rules.h"

namespace {

void compiledByLibseccomp(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(ostrel::sandbox::libseccompFilter(getpid()));
}
BENCHMARK(compiledByLibseccomp)->Unit(benchmark::kMicrosecond);

void precompiledWithOwnId(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(ostrel::sandbox::relayFilter(getpid()));
}
BENCHMARK(precompiledWithOwnId)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

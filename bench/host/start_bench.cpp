// ostrel_start on the caller's thread, for a host of no size and for one of 2 GiB, every
// page touched: a start that copies the host's page tables costs in proportion to its
// memory, one that shares the memory until the broker's exec does not. The broker's end
// (ostrel_end) is left out of the timing. The host only grows: the sizes run in order, not
// interleaved; compare two builds of the kit by running their binaries in turn.
#include <benchmark/benchmark.h>
#include <cstring>
#include <string>
#include <sys/mman.h>

#include "ostrel/host.h"

namespace {

const std::string kBroker = std::string(OSTREL_BIN_DIR) + "/ostrel-starter";

// The host's memory: `mib` MiB mapped and written, held for the rest of the run.
void hostGrownTo(long mib) {
  static long held = 0;
  if (mib <= held) return;
  const std::size_t bytes = static_cast<std::size_t>(mib - held) << 20;
  void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return;
  std::memset(memory, 1, bytes);
  held = mib;
}

void Start(benchmark::State& state) {
  hostGrownTo(state.range(0));
  for (auto _ : state) {
    ostrel_reason reason = OSTREL_OK;
    ostrel_broker* broker = ostrel_start(kBroker.c_str(), &reason);
    state.PauseTiming();
    if (broker == nullptr) state.SkipWithError(ostrel_reason_text(reason));
    ostrel_end(broker);
    state.ResumeTiming();
  }
}

}  // namespace

// Smallest first: the host only grows.
BENCHMARK(Start)->ArgName("host_mib")->Arg(0)->Arg(2048)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();

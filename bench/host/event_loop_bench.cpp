// One whole exchange through a running broker with the real signed relay, in the blocking
// form (ostrel_exchange) and in the event-loop form (ostrel_begin, then ostrel_proceed
// whenever a poll loop finds ostrel_descriptor readable). The request is not a request
// record, so the relay refuses it (exit status 65) without going on the network: what is
// measured is the launch, the pipes, the replies and the kit's own work. Run with
// --benchmark_enable_random_interleaving=true so that the two alternate.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <string>

#include "ostrel/host.h"

namespace {

const std::string kBroker = std::string(OSTREL_BIN_DIR) + "/ostrel-starter";
constexpr char kRequest[] = "not a request record";
constexpr int kTimeoutMs = 10000;

ostrel_broker* warmBroker() {
  static ostrel_broker* broker = [] {
    ostrel_broker* started = ostrel_start(kBroker.c_str(), nullptr);
    unsigned char room[OSTREL_ANSWER_SIZE];
    ostrel_buffer answer{room, sizeof room, 0};
    ostrel_exchange(started, kRequest, sizeof kRequest - 1, kTimeoutMs, &answer, nullptr, nullptr);
    return started;
  }();
  return broker;
}

void Blocking(benchmark::State& state) {
  ostrel_broker* broker = warmBroker();
  unsigned char room[OSTREL_ANSWER_SIZE];
  for (auto _ : state) {
    ostrel_buffer answer{room, sizeof room, 0};
    int status = -1;
    const ostrel_reason reason = ostrel_exchange(broker, kRequest, sizeof kRequest - 1, kTimeoutMs,
                                                 &answer, nullptr, &status);
    if (reason != OSTREL_OK || status != OSTREL_RELAY_REFUSED)
      state.SkipWithError(
          (std::string(ostrel_reason_text(reason)) + ", status " + std::to_string(status)).c_str());
  }
}

void EventLoop(benchmark::State& state) {
  ostrel_broker* broker = warmBroker();
  unsigned char room[OSTREL_ANSWER_SIZE];
  for (auto _ : state) {
    ostrel_buffer answer{room, sizeof room, 0};
    int status = -1;
    ostrel_reason reason =
        ostrel_begin(broker, kRequest, sizeof kRequest - 1, kTimeoutMs, &answer, nullptr);
    if (reason == OSTREL_OK) reason = ostrel_proceed(broker, &status);
    while (reason == OSTREL_IN_PROGRESS) {
      pollfd ready{ostrel_descriptor(broker), POLLIN, 0};
      poll(&ready, 1, ostrel_time_left(broker));
      reason = ostrel_proceed(broker, &status);
    }
    if (reason != OSTREL_OK || status != OSTREL_RELAY_REFUSED)
      state.SkipWithError(
          (std::string(ostrel_reason_text(reason)) + ", status " + std::to_string(status)).c_str());
  }
}

BENCHMARK(Blocking)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(30)
    ->ReportAggregatesOnly(true);
BENCHMARK(EventLoop)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(30)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();

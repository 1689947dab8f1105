// The host kit under a host's threads, in the test's own network: a thousand exchanges
// through the real broker and relay against the DNS and HTTPS fixtures, in both forms, while
// another thread cancels at random. Every exchange is answered whole or cancelled (and then
// only by a cancel made while it ran); none outlasts its bound; the handle never falls out
// of step; no descriptor is left behind; and a child of the host's own is never touched.
#include <algorithm>
#include <atomic>
#include <csignal>
#include <gtest/gtest.h>
#include <mutex>
#include <poll.h>
#include <random>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "ostrel/host.h"
#include "tests/broker/helpers.h"
#include "tests/broker/stand_in_service.h"
#include "tests/fixtures/tls/tls_server.h"
#include "tests/support/process.h"

namespace ostrel::test {
namespace {

constexpr int kExchanges = 1000;
constexpr int kTimeoutMs = 10000;
// Room beyond the promised bound for a loaded machine: this is liveness, not speed.
constexpr int kSlackMs = 2000;

// One exchange in the event-loop form, driven by a plain poll loop.
ostrel_reason exchangedInLoop(ostrel_broker* broker, const std::string& request,
                              ostrel_buffer* answer, ostrel_buffer* line, int* status) {
  ostrel_reason reason =
      ostrel_begin(broker, request.data(), request.size(), kTimeoutMs, answer, line);
  if (reason != OSTREL_OK) return reason;
  for (;;) {
    reason = ostrel_proceed(broker, status);
    if (reason != OSTREL_IN_PROGRESS) return reason;
    pollfd ready{ostrel_descriptor(broker), POLLIN, 0};
    poll(&ready, 1, ostrel_time_left(broker));
  }
}

struct Span {
  long long from = 0, to = 0;
};

TEST(HostKitStress, ThousandExchangesUnderRandomCancels) {
  ScratchDir scratch;
  StandInService stand;
  ASSERT_TRUE(standInServiceStarted(stand, scratch.path, OSTREL_DNS_FIXTURE, OSTREL_TLS_FIXTURE,
                                    1000000));

  // A child of the host's own, which the kit must neither signal nor reap.
  const pid_t own = fork();
  if (own == 0) {
    pause();
    _exit(0);
  }
  ASSERT_GT(own, 0);

  const std::vector<int> before = openDescriptors(getpid());
  ostrel_reason reason = OSTREL_OK;
  ostrel_broker* broker = ostrel_start(binPath("ostrel-starter").c_str(), &reason);
  ASSERT_NE(broker, nullptr) << ostrel_reason_text(reason);

  std::atomic<bool> done{false};
  // Every fourth exchange runs without cancels: under a slow build (the sanitizers) the
  // canceller's pauses are shorter than any exchange, and some must still be answered whole.
  std::atomic<bool> quiet{false};
  std::mutex cancelsHeld;
  std::vector<Span> cancels;
  std::thread canceller([&] {
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> pause(0, 60);
    while (!done) {
      poll(nullptr, 0, pause(random));
      if (quiet) continue;
      const long long from = monotonicMs();
      ostrel_cancel(broker);
      const long long to = monotonicMs();
      const std::lock_guard<std::mutex> lock(cancelsHeld);
      cancels.push_back({from, to});
    }
  });

  const std::string request = std::string(
                                  "\x01"
                                  "C",
                                  2) +
                              std::string(131, 'r');
  const std::string body = answerBody();
  std::vector<std::pair<Span, ostrel_reason>> runs;
  int answered = 0, cancelled = 0;
  for (int i = 0; i < kExchanges; ++i) {
    unsigned char answerBytes[OSTREL_ANSWER_SIZE + 16];
    char lineBytes[128];
    ostrel_buffer answer{answerBytes, sizeof answerBytes, 0};
    ostrel_buffer line{lineBytes, sizeof lineBytes, 0};
    int status = 42;
    quiet = i % 4 == 3;
    const long long began = monotonicMs();
    reason = i % 2 == 0 ? ostrel_exchange(broker, request.data(), request.size(), kTimeoutMs,
                                          &answer, &line, &status)
                        : exchangedInLoop(broker, request, &answer, &line, &status);
    const long long ended = monotonicMs();
    runs.push_back({{began, ended}, reason});
    EXPECT_LT(ended - began, kTimeoutMs + 1000 + kSlackMs) << "exchange " << i;
    if (reason == OSTREL_CANCELLED) {
      ++cancelled;
      EXPECT_EQ(status, -1) << "exchange " << i;
      continue;
    }
    const bool whole = reason == OSTREL_OK && status == 0 &&
                       std::string(answerBytes, answerBytes + answer.length) == body &&
                       std::string(lineBytes, line.length) == "ostrel-tavrin: answered\n";
    if (!whole) {
      ADD_FAILURE() << "exchange " << i << ": " << ostrel_reason_text(reason) << ", status "
                    << status << ", line " << std::string(lineBytes, line.length);
      break;
    }
    ++answered;
  }
  done = true;
  canceller.join();
  std::printf("%d answered, %d cancelled, %zu cancels\n", answered, cancelled, cancels.size());
  EXPECT_EQ(answered + cancelled, kExchanges);
  EXPECT_GT(answered, 0);
  EXPECT_GT(cancelled, 0);

  // A cancel reaches only an exchange that ran while it was called.
  for (std::size_t i = 0; i < runs.size(); ++i) {
    if (runs[i].second != OSTREL_CANCELLED) continue;
    const Span run = runs[i].first;
    const bool reached = std::any_of(cancels.begin(), cancels.end(), [&](const Span& cancel) {
      return cancel.from <= run.to && cancel.to >= run.from;
    });
    EXPECT_TRUE(reached) << "exchange " << i << " cancelled with no cancel while it ran";
  }

  unsigned char room[OSTREL_ANSWER_SIZE];
  ostrel_buffer last{room, sizeof room, 0};
  int status = 42;
  EXPECT_EQ(
      ostrel_exchange(broker, request.data(), request.size(), kTimeoutMs, &last, nullptr, &status),
      OSTREL_OK);
  const int ended = ostrel_end(broker);
  EXPECT_TRUE(WIFEXITED(ended) && WEXITSTATUS(ended) == 0) << ended;
  EXPECT_EQ(openDescriptors(getpid()), before);

  int ownStatus = 0;
  EXPECT_EQ(waitpid(own, &ownStatus, WNOHANG), 0) << "the host's own child was reaped or ended";
  kill(own, SIGKILL);
  ASSERT_EQ(waitpid(own, &ownStatus, 0), own);
  EXPECT_TRUE(WIFSIGNALED(ownStatus) && WTERMSIG(ownStatus) == SIGKILL);

  kill(stand.nameserver.pid, SIGTERM);
  kill(stand.service.pid, SIGTERM);
  finished(stand.nameserver, stand.dns, 10000);
  finished(stand.service, stand.tls, 10000);
}

}  // namespace
}  // namespace ostrel::test

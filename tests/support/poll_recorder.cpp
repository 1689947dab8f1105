/*
 * Diverts poll calls through a wrapper that notes the timeout when the calling thread is the one
 * being recorded, then hands the call on unchanged.
 */
#include "tests/support/poll_recorder.h"

#include <atomic>
#include <mutex>
#include <poll.h>
#include <unistd.h>

extern "C" int __real_poll(pollfd* fds, nfds_t count, int timeout);

namespace ostrel::test {
namespace {

std::atomic<pid_t> g_recorder{0};
std::mutex g_lock;
std::vector<int> g_timeouts;

}  // namespace

void recordPolls() {
  std::lock_guard<std::mutex> hold(g_lock);
  g_timeouts.clear();
  g_recorder = gettid();
}

std::vector<int> recordedPolls() {
  std::lock_guard<std::mutex> hold(g_lock);
  g_recorder = 0;
  return g_timeouts;
}

}  // namespace ostrel::test

extern "C" int __wrap_poll(pollfd* fds, nfds_t count, int timeout) {
  using namespace ostrel::test;
  // The thread id is compared before the lock is taken, so threads that are not recorded do not
  // wait on it.
  if (g_recorder != 0 && g_recorder == gettid()) {
    std::lock_guard<std::mutex> hold(g_lock);
    g_timeouts.push_back(timeout);
  }
  return __real_poll(fds, count, timeout);
}

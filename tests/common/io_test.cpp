// The whole-transfer loops against the ways a pipe or a socket cuts a transfer short: a
// signal in the middle of a blocking call, a full pipe that takes a little at a time,
// nothing to move, a limit, and a peer that has gone.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/socket.h>
#include <thread>
#include <utility>
#include <unistd.h>
#include <vector>

#include "common/io.h"
#include "common/pipes.h"
#include "common/unique_fd.h"

namespace ostrel::test {
namespace {

enum class Call { write, send, read };

enum class Peer {
  slow,      // takes (or gives) 512 bytes at a time, pausing in between
  gone,      // its end is closed before the call
  wrongEnd,  // the call is made on the end that goes the other way
};

struct Case {
  const char* name;
  Call call;
  Peer peer;
  std::size_t length;  // bytes offered (write, send) or fed (read)
  bool interrupted;    // a signal reaches the caller again and again while it blocks
  std::size_t limit;   // read only
  bool expected;
};

constexpr std::size_t kChunk = 512;
constexpr std::size_t kNone = 0;

std::atomic<int> g_interruptions{0};
void counted(int) { ++g_interruptions; }

std::vector<std::uint8_t> pattern(std::size_t length) {
  std::vector<std::uint8_t> bytes(length);
  for (std::size_t i = 0; i < length; ++i)
    bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return bytes;
}

// The caller's end first, the peer's second: one page of pipe or a small socket buffer, so
// that a large transfer fills it at once.
std::pair<UniqueFd, UniqueFd> channel(Call call) {
  if (call == Call::send) {
    SocketPair pair = madeSocketPair();
    const int small = 4096;
    setsockopt(pair.first.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(pair.second.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    return {std::move(pair.first), std::move(pair.second)};
  }
  Pipe pipe = madePipe();
  fcntl(pipe.read.get(), F_SETPIPE_SZ, 4096);
  if (call == Call::read) return {std::move(pipe.read), std::move(pipe.write)};
  return {std::move(pipe.write), std::move(pipe.read)};
}

class WholeTransfer : public ::testing::TestWithParam<Case> {
 protected:
  static void SetUpTestSuite() {
    struct sigaction action {};
    action.sa_handler = counted;  // no SA_RESTART: blocking calls end with EINTR
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR1, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
  }
};

TEST_P(WholeTransfer, MovesEverythingOrFails) {
  const Case& c = GetParam();
  auto ends = channel(c.call);
  UniqueFd& near = ends.first;
  UniqueFd& far = ends.second;
  ASSERT_TRUE(near.valid() && far.valid());
  if (c.peer == Peer::gone) far.reset();
  if (c.peer == Peer::wrongEnd) std::swap(near, far);

  const std::vector<std::uint8_t> offered = pattern(c.length);
  std::vector<std::uint8_t> moved;
  const pthread_t caller = pthread_self();
  g_interruptions = 0;
  const auto pause = [&] {
    if (c.interrupted) pthread_kill(caller, SIGUSR1);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  };
  // Two signals a chunk: one cuts a call short after it moved something, the next one
  // meets a fresh call that has moved nothing yet.
  std::thread peer([&] {
    if (c.peer != Peer::slow) return;
    if (c.call == Call::read) {
      for (std::size_t done = 0; done < offered.size(); done += kChunk) {
        pause();
        pause();
        const std::size_t piece = std::min(kChunk, offered.size() - done);
        if (!writtenAll(far.get(), offered.data() + done, piece)) break;
      }
      far.reset();
      return;
    }
    std::uint8_t chunk[kChunk];
    for (;;) {
      pause();
      pause();
      const ssize_t got = read(far.get(), chunk, sizeof chunk);
      if (got <= 0) break;
      moved.insert(moved.end(), chunk, chunk + got);
    }
  });

  bool result = false;
  switch (c.call) {
    case Call::write: result = writtenAll(near.get(), offered.data(), offered.size()); break;
    case Call::send:
      result = sentAll(near.get(), offered.data(), offered.size(), MSG_NOSIGNAL);
      break;
    case Call::read: result = readToEnd(near.get(), moved, c.limit); break;
  }
  near.reset();  // the peer sees the end, or that no one reads any longer
  peer.join();

  EXPECT_EQ(result, c.expected);
  if (c.expected && c.peer == Peer::slow) {
    EXPECT_EQ(moved, offered);
  }
  if (c.interrupted) {
    EXPECT_GT(g_interruptions.load(), 0);
  }
}

const Case kCases[] = {
    // A pipe of one page and a peer slower than the caller: every call comes back short.
    {"WriteIntoFullPipe", Call::write, Peer::slow, 64 * 1024, false, kNone, true},
    {"WriteInterrupted", Call::write, Peer::slow, 64 * 1024, true, kNone, true},
    {"SendIntoFullSocket", Call::send, Peer::slow, 64 * 1024, false, kNone, true},
    {"SendInterrupted", Call::send, Peer::slow, 64 * 1024, true, kNone, true},
    {"ReadInPieces", Call::read, Peer::slow, 20 * 1024, false, 20 * 1024, true},
    {"ReadInterrupted", Call::read, Peer::slow, 20 * 1024, true, 20 * 1024, true},
    // Nothing to move: success without a byte.
    {"WriteNothing", Call::write, Peer::slow, 0, false, kNone, true},
    {"SendNothing", Call::send, Peer::slow, 0, false, kNone, true},
    {"ReadNothingUntilEnd", Call::read, Peer::slow, 0, false, 0, true},
    // The limit counts everything held: exactly at it passes, one byte over fails.
    {"ReadExactlyTheLimit", Call::read, Peer::slow, 3000, false, 3000, true},
    {"ReadOverTheLimit", Call::read, Peer::slow, 3001, false, 3000, false},
    // A departed peer: writing fails, reading is at its end.
    {"WriteToClosedPipe", Call::write, Peer::gone, 100, false, kNone, false},
    {"SendToClosedSocket", Call::send, Peer::gone, 100, false, kNone, false},
    {"ReadFromClosedPipe", Call::read, Peer::gone, 0, false, 100, true},
    // Any other error fails.
    {"WriteOnReadEnd", Call::write, Peer::wrongEnd, 100, false, kNone, false},
    {"ReadOnWriteEnd", Call::read, Peer::wrongEnd, 0, false, 100, false},
};

INSTANTIATE_TEST_SUITE_P(Io, WholeTransfer, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ostrel::test

#include "broker/child.h"

#include <array>
#include <cerrno>
#include <poll.h>
#include <sys/wait.h>
#include <utility>

#include "platform/spawn/spawn.h"

namespace ostrel::starter {
namespace {

struct Child {
  pid_t pid = -1;
  UniqueFd exits;  // readable once the child has ended
};

// The relay child started and not yet reaped; pid -1 when there is none.
Child g_child;
// Killed children that another tracer kept from being reaped; -1 marks a free place.
std::array<pid_t, kMaxUnreaped> g_unreaped = [] {
  std::array<pid_t, kMaxUnreaped> free{};
  free.fill(-1);
  return free;
}();

void emptied() {
  g_child.pid = -1;
  g_child.exits.reset();
}

// Looked at again by every start (roomForChild), which is when a place is needed.
void leftUnreaped(pid_t pid) {
  for (pid_t& place : g_unreaped) {
    if (place < 0) {
      place = pid;
      return;
    }
  }
  // Not reached while starts keep a place free; the process is killed already and goes to
  // init with the broker.
}

}  // namespace

bool childExists() { return g_child.pid >= 0; }

pid_t childId() { return g_child.pid; }

void childAdopted(pid_t pid, UniqueFd exits) {
  g_child.pid = pid;
  g_child.exits = std::move(exits);
}

bool roomForChild() {
  bool room = false;
  for (pid_t& place : g_unreaped) {
    if (place >= 0 && spawn::reapedNow(place)) place = -1;
    room = room || place < 0;
  }
  return room;
}

void childKilled() {
  if (g_child.pid < 0) return;
  if (!spawn::endedAndReaped(g_child.pid, g_child.exits.get(), kKillReapWaitMs))
    leftUnreaped(g_child.pid);
  emptied();
}

ExitWait exitWaited(int commands) {
  bool ended = false;
  for (;;) {
    int status = 0;
    const pid_t reaped = waitpid(g_child.pid, &status, WNOHANG);
    if (reaped == g_child.pid || (reaped == -1 && errno != EINTR)) {
      emptied();
      if (reaped == -1 || !WIFEXITED(status)) return {};
      return {ExitWait::kExited, WEXITSTATUS(status)};
    }
    // Ended, as its process descriptor said before this last look, and still not ours to
    // reap: a tracer holds its exit, for as long as it likes. Its status will never be
    // known in time; it is reaped later, like a killed child.
    if (ended && reaped == 0) {
      leftUnreaped(g_child.pid);
      emptied();
      return {};
    }
    pollfd ready[2] = {{commands, POLLIN, 0}, {g_child.exits.get(), POLLIN, 0}};
    const int count = poll(ready, 2, kExitWaitMs);
    if (count < 0 && errno != EINTR) return {ExitWait::kPollFailed, 0};
    if (count > 0 && ready[0].revents != 0) return {ExitWait::kCommandArrived, 0};
    ended = count > 0 && ready[1].revents != 0;
  }
}

}  // namespace ostrel::starter

// ostrel-starter: runs the relay on behalf of a host that drives it with one-byte commands
// over the stream socket on descriptor 0, supervising at most one relay at a time.
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "broker/child.h"
#include "broker/relay_path.h"
#include "broker/service_environment.h"
#include "broker/verified_relay.h"
#include "common/descriptors.h"
#include "common/descriptors_sent.h"
#include "common/io.h"
#include "common/pipes.h"
#include "common/unique_fd.h"
#include "platform/codesign/codesign.h"
#include "platform/spawn/spawn.h"

extern char** environ;

namespace {

constexpr char kNotStarted = 'N';
constexpr unsigned char kNoStatus[2] = {'Z', 0x00};
constexpr int kStartFailed = 69;  // EX_UNAVAILABLE

[[noreturn]] void quit(int status) { _exit(status); }

// Killed children whose exit a tracer still holds are left to init.
[[noreturn]] void endAll() {
  ostrel::starter::childKilled();
  quit(0);
}

// Returns only when the whole reply is written; a host that cannot take it ends the broker.
void sendAll(const void* bytes, std::size_t length) {
  if (!ostrel::sentAll(0, bytes, length, 0)) endAll();
}

// One command byte; end of stream or a receive error ends the broker.
unsigned char received() {
  for (;;) {
    unsigned char byte = 0;
    const ssize_t got = recv(0, &byte, 1, 0);
    if (got == 1) return byte;
    if (got < 0 && errno == EINTR) continue;
    endAll();
  }
}

bool startConditionsHold() {
  // Started by a host: nothing. Started by the service manager on a connection: what it
  // gives every such service, and no more.
  if (!ostrel::starter::environmentFromServiceManagerOnly(environ)) return false;
  int type = 0;
  socklen_t length = sizeof type;
  if (getsockopt(0, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM) return false;
  // Nothing the host left open reaches the relay or outlives its use here.
  ostrel::closedFrom(1);
  if (open("/dev/null", O_WRONLY | O_CLOEXEC) != 1) return false;
  if (open("/dev/null", O_WRONLY | O_CLOEXEC) != 2) return false;
  fcntl(0, F_SETFD, FD_CLOEXEC);
  if (chdir("/") != 0) return false;
  signal(SIGPIPE, SIG_IGN);
  // The sealed copy of the relay is a file: a host's file-size limit below the relay's
  // size must refuse the start, not end the broker.
  signal(SIGXFSZ, SIG_IGN);
  signal(SIGCHLD, SIG_DFL);
  return true;
}

// The broker's pipes are plain: blocking, and not close-on-exec. The host opens its ends
// again through /proc, which checks the pipe's mode against the host's user: a broker run as
// a service of its own lets other users open the one direction the host needs. Only a
// process that may already look into the descriptors of one that holds an end gets there.
bool made(ostrel::Pipe& pipe, mode_t hostAccess) {
  pipe = ostrel::madePipe(0);
  return pipe.read.valid() && fchmod(pipe.read.get(), S_IRUSR | S_IWUSR | hostAccess) == 0;
}

// Every pipe end still open, in the fixed order: input, output, error; read end first.
void closeAllPipeEnds(ostrel::Pipe& input, ostrel::Pipe& output, ostrel::Pipe& error) {
  for (ostrel::Pipe* pipe : {&input, &output, &error}) {
    pipe->read.reset();
    pipe->write.reset();
  }
}

// The Started reply: "S" with the host's three ends. Does not return unless the host took
// exactly the one byte; the broker keeps no copy of what it passed.
void sendStarted(ostrel::Pipe& input, ostrel::Pipe& output, ostrel::Pipe& error) {
  const int passed[3] = {input.write.get(), output.read.get(), error.read.get()};
  const bool sent = ostrel::sentWithDescriptors(0, 'S', passed, 0);
  closeAllPipeEnds(input, output, error);
  if (!sent) endAll();
}

// The sealed copy counts against the file-size limit: as far as the hard limit lets it, the
// broker's own is no obstacle. The relay, which inherits it, sets its own to zero.
void fileSizeLimitRaised() {
  rlimit limit{};
  if (getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_FSIZE, &limit);
}

// The work of "s" while no child exists; writes "S" or "N" itself. `relayPath` is where
// the relay was to be found when the broker started, empty when nowhere; `kept` is the
// verified copy of it that the last launch ran, if any.
void start(const std::string& relayPath, ostrel::starter::VerifiedRelay& kept) {
  namespace child = ostrel::starter;

  // A new child only where a killed one that must wait to be reaped would find a place.
  if (!child::roomForChild()) return sendAll(&kNotStarted, 1);

  // What runs is a sealed copy of the relay file that passed the static check: no one can
  // change a byte of it, so the bytes checked are the bytes that run.
  fileSizeLimitRaised();
  const int image = child::verifiedRelayImage(relayPath, kept);
  if (image < 0) return sendAll(&kNotStarted, 1);

  ostrel::Pipe input, output, error;
  const bool piped = made(input, S_IWGRP | S_IWOTH) && made(output, S_IRGRP | S_IROTH) &&
                     made(error, S_IRGRP | S_IROTH);
  ostrel::spawn::Spawn spawn;
  // The broker keeps running while the child gets to its exec; the host leaving meanwhile
  // ends the broker as it would at the next command.
  if (piped) {
    spawn = ostrel::spawn::spawnedHeld(image, relayPath.c_str(), input.read.get(),
                                       output.write.get(), error.write.get(), 0);
  }
  // The relay's ends are its own now, or nobody's.
  input.read.reset();
  output.write.reset();
  error.write.reset();

  if (spawn.pid >= 1) {
    child::childAdopted(spawn.pid, std::move(spawn.exits));
    // Dynamic check: the process, still held before its first instruction, executes that
    // very copy, still sealed.
    if (!spawn.held) child::childKilled();
    if (spawn.held && !ostrel::codesign::processRunsImage(spawn.pid, image)) {
      child::childKilled();
      kept = {};
    }
  }
  if (spawn.hungUp) endAll();

  // SIGCONT, and the hold released: the relay runs from here.
  if (child::childExists() && !ostrel::spawn::resumed(child::childId())) child::childKilled();
  if (child::childExists()) return sendStarted(input, output, error);
  closeAllPipeEnds(input, output, error);
  sendAll(&kNotStarted, 1);
}

// "e" with a child: its exit status, unless "k" comes first or the host leaves.
void exitWaitAnswered() {
  const ostrel::starter::ExitWait wait = ostrel::starter::exitWaited(0);
  if (wait.kind == ostrel::starter::ExitWait::kExited) {
    const unsigned char exited[2] = {'X', static_cast<unsigned char>(wait.status)};
    return sendAll(exited, sizeof exited);
  }
  if (wait.kind == ostrel::starter::ExitWait::kNoStatus)
    return sendAll(kNoStatus, sizeof kNoStatus);
  if (wait.kind == ostrel::starter::ExitWait::kPollFailed || received() != 'k') endAll();
  // One reply answers both the pending "e" and this "k".
  ostrel::starter::childKilled();
  sendAll(kNoStatus, sizeof kNoStatus);
}

}  // namespace

int main() {
  if (!startConditionsHold()) quit(kStartFailed);
  // Where the relay is looked for, fixed now: the broker's own file may later be replaced
  // (an upgrade renames a new one over it) while its directory stays.
  const std::string relayPath = ostrel::starter::relayPathOfThisProcess();
  // One-time set-up of the signature checks, reading no input, before the host's first
  // command. A failure shows up as "N" to every start.
  ostrel::codesign::preparedForLaunches();
  ostrel::starter::VerifiedRelay kept;
  for (;;) {
    const unsigned char command = received();
    const bool childExists = ostrel::starter::childExists();
    if (command == 's' && !childExists) {
      start(relayPath, kept);
    } else if (command == 's') {
      sendAll(&kNotStarted, 1);
    } else if (command == 'k') {
      ostrel::starter::childKilled();
      sendAll(kNoStatus, sizeof kNoStatus);
    } else if (command == 'e' && childExists) {
      exitWaitAnswered();
    } else if (command == 'e') {
      sendAll(kNoStatus, sizeof kNoStatus);
    } else {
      endAll();
    }
  }
}

/*
 * Connects to the broker service over a Unix stream socket and hands the connection back only once
 * a broker has answered on it. serviceConnected connects under a send timeout, then sends "k" and
 * waits for the reply under a deadline, because a successful connect alone does not show that a
 * broker is running. Failures go through failed, which keeps the text for the caller and returns
 * the reason; success clears that text.
 */
#include "host/service_connection.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <utility>

#include "common/clock.h"
#include "host/commands.h"
#include "host/installed_broker.h"
#include "ostrel/config.h"

namespace ostrel::host {
namespace {

// EAGAIN here means that the send timeout ran out while the queue was full. EPROTOTYPE means a
// socket of another type at the path.
ostrel_reason connectFailure(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG: return OSTREL_NO_SERVICE;
    case ECONNREFUSED:
    case EAGAIN:
    case EPROTOTYPE: return OSTREL_SERVICE_REFUSED;
    case EACCES:
    case EPERM: return OSTREL_SERVICE_DENIED;
    default: return OSTREL_NO_BROKER;
  }
}

ServiceConnection failed(const char* path, ostrel_reason reason, const std::string& why) {
  startFailureKept(std::string(path) + ": " + why);
  ServiceConnection none;
  none.failure = reason;
  return none;
}

}  // namespace

ServiceConnection serviceConnected(const char* path) {
  if (path == nullptr) path = config::kServiceSocket;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::size_t length = std::strlen(path);
  // The bound leaves room for the terminating zero: with Linux's 108-byte sun_path, 107 characters
  // pass and 108 do not. An empty path would start with a zero byte, which Linux takes as an
  // abstract name, not a file.
  if (length == 0 || length >= sizeof address.sun_path) {
    return failed(path, OSTREL_NO_SERVICE, std::strerror(ENAMETOOLONG));
  }
  std::memcpy(address.sun_path, path, length);

  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return failed(path, OSTREL_NO_BROKER, std::strerror(errno));
  // A connect to a socket whose queue is full waits for room as long as sends may wait.
  timeval bound{kServiceConnectMs / 1000, 0};
  setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  int connected = -1;
  do {
    connected = connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (connected != 0 && errno == EINTR);
  if (connected != 0) {
    // Copied before the strings are built, since later calls may change errno.
    const int error = errno;
    const std::string why = error == EAGAIN ? "the service's queue stayed full" : std::strerror(error);
    return failed(path, connectFailure(error), why);
  }

  ServiceConnection connection;
  connection.broker.socket = std::move(socket);
  // "k" with no relay yet is answered at once: a broker is there and takes commands.
  const EndReply answer =
      commandSent(connection.broker, 'k')
          ? endReply(connection.broker, Deadline{monotonicMs() + kServiceAnswerMs})
          : EndReply{.failure = OSTREL_BROKER_GONE};
  // Closed before the command arrived, or after, with the command unread (a reset).
  const bool closed = answer.failure == OSTREL_BROKER_GONE ||
                      (answer.failure == OSTREL_RECEIVE_FAILED && errno == ECONNRESET);
  // The ECONNRESET test reads errno as endReply left it, so no call that could change it may come
  // between the two.
  if (closed) {
    return failed(path, OSTREL_SERVICE_REFUSED,
                  "the service closed the connection at once: more connections than it takes "
                  "(from this user or in all), or its broker could not start");
  }
  // The text spells out kServiceAnswerMs, so the two must change together.
  if (answer.failure == OSTREL_NO_REPLY) {
    return failed(path, OSTREL_NO_REPLY, "no broker answered within 5 seconds");
  }
  if (answer.failure != OSTREL_OK) {
    return failed(path, answer.failure, ostrel_reason_text(answer.failure));
  }
  // Drops the text of an earlier failed attempt.
  startFailureKept({});
  return connection;
}

}  // namespace ostrel::host

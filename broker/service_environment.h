// What the broker accepts in its environment: nothing from a host that starts it, and from
// the system's service manager only what it gives every socket-activated service.
#pragma once

namespace ostrel::starter {

// True when `environment` (a null-terminated vector, or null) is empty, or holds only
// variables the service manager sets for a service it starts on a connection: PATH, the
// locale (LANG, LANGUAGE, LC_*), the service's user (USER, LOGNAME, HOME, SHELL), its
// invocation (INVOCATION_ID, SYSTEMD_EXEC_PID, JOURNAL_STREAM) and the passed socket
// (LISTEN_FDS, LISTEN_PID, LISTEN_FDNAMES), each in NAME=VALUE form. The
// broker reads none of them, and the relay gets none.
bool environmentFromServiceManagerOnly(const char* const* environment);

}  // namespace ostrel::starter

// Seccomp user notification for connect: the filter that hands each of the process's
// connect calls to a listener, and what the supervisor needs the kernel to have.
#pragma once

#include "common/unique_fd.h"

namespace ostrel::sandbox {

// Installs, for the calling thread, a filter that reports every native connect call to
// the returned listener and lets every other call through (the allow-list loaded later
// decides those). Irreversible; needs no-new-privileges. Invalid when the kernel refuses
// (no user notification before Linux 5.0).
UniqueFd connectListener();

// The listener can place a descriptor in the caller, on a chosen number
// (SECCOMP_IOCTL_NOTIF_ADDFD with SECCOMP_ADDFD_FLAG_SETFD, Linux 5.9), and the kernel's
// notification and response records are no larger than the ones compiled here.
bool listenerServes(int listener);

// Asks the kernel to hand each call to the supervisor and each answer back on the waker's
// CPU (SECCOMP_USER_NOTIF_FD_SYNC_WAKE_UP, Linux 6.6): a caller that waits for its answer
// is then not left behind other runnable tasks twice per call. Nothing where the kernel
// lacks it.
void wakeUpsSynchronous(int listener);

// Whether this kernel has everything the supervised connect needs. Asked in a child process,
// which takes the irreversible filter and exits; this process is left as it was.
bool supervisedConnectAvailable();

}  // namespace ostrel::sandbox

/* The ostrel host kit, for host applications written in C or anything that calls C.
 *
 *   ostrel_reason reason;
 *   ostrel_broker *broker = ostrel_start(NULL, &reason);
 *   ostrel_exchange(broker, request, length, 60000, &answer, &status_line, &exit_status);
 *   ostrel_end(broker);
 *
 * A broker handle is used by one thread at a time, with one exception: ostrel_cancel may be
 * called from any thread while the handle lives. Different handles are independent. The kit
 * keeps no global state (only each thread's ostrel_start_failure text) and owns every
 * descriptor it opens: none is left open in the host after ostrel_end, and all of them are
 * close-on-exec. Nothing here raises a signal in the host (SIGPIPE included) or needs a
 * particular disposition of one.
 *
 * Every wait of the kit and its bound:
 *
 *   call             waits for                            bound
 *   ---------------  -----------------------------------  ------------------------------------
 *   ostrel_start     the new process to execute the       none by a clock: a handful of system
 *                    broker or fail to (the caller is     calls in the new process, then its
 *                    held as by vfork; no pipe that       exec; the broker itself is not
 *                    another thread's fork could keep)    waited for. A process of the host's
 *                                                         user that stops the new process
 *                                                         before its exec (SIGSTOP, or by
 *                                                         tracing it) holds the caller until
 *                                                         it lets it go, as with posix_spawn;
 *                                                         after a failed exec, 1 second at
 *                                                         most for that process's reaping
 *   ostrel_exchange  replies still owed from a cancelled  timeout_ms from the call: one
 *   (and ostrel_     exchange, the reply to "s" (the      deadline for all of them, each
 *   proceed, which   broker checks and starts the         taking what the ones before left
 *   never blocks)    relay), the relay reading the
 *                    request and writing its answer and
 *                    status line, the reply to "e"
 *                    then, when the deadline passed or    one second more, once: from the
 *                    ostrel_cancel came: any reply still  deadline, or from the cancel when
 *                    due and the reply to the "k" that    it came first
 *                    kills the relay
 *   ostrel_kill      the end of an exchange still         5 seconds from the call: the
 *                    running (as after ostrel_cancel),    exchange's end within the grace
 *                    replies still owed, then the reply   second of its cancel, the rest
 *                    to "k"                               for the "k"
 *   ostrel_cancel    nothing                              an atomic update and one write to
 *                                                         a counter
 *   ostrel_connect   room in the service's queue, then    5 seconds, then 5 seconds
 *                    its broker's answer to a first
 *                    command
 *   ostrel_end       the broker to exit once its socket   5 seconds; then SIGKILL through its
 *                    is closed, and its reaping           process descriptor and 1 second
 *                                                         more: 6 seconds in all, even while
 *                                                         a tracer holds the broker's exit;
 *                                                         nothing for a connection's handle
 *
 * The promise: ostrel_exchange returns within timeout_ms plus one second, whatever the
 * broker and the relay do; an exchange driven by ostrel_begin and ostrel_proceed is over by
 * then as well, as long as the host calls ostrel_proceed when ostrel_time_left says. No call
 * of the kit reads or writes a descriptor that another process could make block: the
 * relay's pipe ends are opened again through /proc as the host's own. */
#ifndef OSTREL_HOST_H
#define OSTREL_HOST_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define OSTREL_HOST_API __attribute__((visibility("default")))
#else
#define OSTREL_HOST_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The version of this header; ostrel_version gives the library's, which may be newer. */
#define OSTREL_VERSION_MAJOR 0
#define OSTREL_VERSION_MINOR 9
#define OSTREL_VERSION_PATCH 0

/* The library's version, "MAJOR.MINOR.PATCH"; static string. */
OSTREL_HOST_API const char* ostrel_version(void);

/* The request record, composed by the host and opaque to the kit: 133 bytes whose first two
 * are 0x01 and 'C' or 'F', or 375 bytes whose first two are 0x01 and 'K' or 'M'. The relay
 * refuses anything else (exit status OSTREL_RELAY_REFUSED) before it goes on the network. */
#define OSTREL_SHORT_REQUEST_SIZE 133
#define OSTREL_LONG_REQUEST_SIZE 375
#define OSTREL_REQUEST_LEAD 0x01
#define OSTREL_SHORT_REQUEST_KINDS "CF"
#define OSTREL_LONG_REQUEST_KINDS "KM"

/* The answer record: exactly 409 bytes on the relay's standard output, and only when it exits
 * with OSTREL_RELAY_ANSWERED. An answer buffer of this capacity holds every answer. */
#define OSTREL_ANSWER_SIZE 409

/* The relay's exit statuses, as ostrel_exchange reports them in exit_status.
 *
 * OSTREL_RELAY_ANSWERED (0): the service answered; the 409-byte answer record is in the
 * answer buffer and the status line reads "ostrel-tavrin: answered".
 *
 * OSTREL_RELAY_REFUSED (65): the request was not a request record (wrong size or leading
 * bytes) or could not be read; nothing was sent anywhere. Sending it again will not help.
 *
 * OSTREL_RELAY_UNAVAILABLE (69): no answer came: the relay could not confine itself, had no
 * nameserver or CA bundle, could not resolve or reach the service, or its response was not
 * an answer record. The answer buffer may hold a part of one: do not use it. Trying again
 * later may help. */
#define OSTREL_RELAY_ANSWERED 0
#define OSTREL_RELAY_REFUSED 65
#define OSTREL_RELAY_UNAVAILABLE 69

/* Why a call failed. The values are fixed: new ones are only ever added at the end. Each
 * comment is the sentence ostrel_reason_text gives. */
typedef enum ostrel_reason {
  OSTREL_OK = 0,                /* no failure */
  OSTREL_OUT_OF_MEMORY = 1,     /* out of memory */
  OSTREL_BAD_ARGUMENT = 2,      /* a null handle or answer buffer, a buffer without bytes,
                                   or a timeout below 1 ms */
  OSTREL_NO_BROKER = 3,         /* the broker could not be found or started */
  OSTREL_BROKER_GONE = 4,       /* the broker closed the command socket or has exited */
  OSTREL_NO_REPLY = 5,          /* the broker did not reply in time */
  OSTREL_RECEIVE_FAILED = 6,    /* receiving a reply from the broker failed */
  OSTREL_TRUNCATED_CONTROL = 7, /* the reply to "s" carried more control data than a reply
                                   may */
  OSTREL_MALFORMED_REPLY = 8,   /* a reply of the broker had the wrong shape */
  OSTREL_REFUSED = 9,           /* the broker started no relay ("N"): a check of the relay
                                   failed, the relay could not be started, or the broker's
                                   places for killed relays not yet reaped are full */
  OSTREL_TIMED_OUT = 10,        /* the exchange did not finish within its timeout; a relay
                                   it started was killed */
  OSTREL_TOO_MUCH_OUTPUT = 11,  /* the relay wrote more than the buffers hold */
  OSTREL_WAIT_FAILED = 12,      /* waiting for the broker or the relay failed */
  OSTREL_NO_EXIT_STATUS = 13,   /* the relay ended by a signal, without an exit status */
  OSTREL_OUT_OF_STEP = 14,      /* an earlier failure left the broker out of step */
  OSTREL_BAD_DESCRIPTOR = 15,   /* the reply to "s" carried descriptors the kit cannot take
                                   as the relay's pipe ends */
  OSTREL_CANCELLED = 16,        /* ostrel_cancel ended the exchange; a relay it started was
                                   killed */
  OSTREL_IN_PROGRESS = 17,      /* the exchange still runs */
  OSTREL_NO_SERVICE = 18,       /* there is no service socket at the path */
  OSTREL_SERVICE_REFUSED = 19,  /* the service refused the connection or closed it at once:
                                   it is not running, or this user or all users have as many
                                   connections open as it takes */
  OSTREL_SERVICE_DENIED = 20,   /* this user may not connect to the service socket */
  OSTREL_NO_DESCRIPTORS = 21,   /* the host had no descriptor to spare (its own limit,
                                   RLIMIT_NOFILE, or the system's) */
  OSTREL_BUSY = 22              /* an exchange runs on this handle */
} ostrel_reason;

/* One sentence (no newline) describing `reason`; a static string, never NULL. */
OSTREL_HOST_API const char* ostrel_reason_text(ostrel_reason reason);

/* A running broker, owned by the host until ostrel_end. */
typedef struct ostrel_broker ostrel_broker;

/* Where an exchange puts one of the relay's outputs: the kit writes at most `capacity`
 * bytes to `bytes` and sets `length`. */
typedef struct ostrel_buffer {
  void* bytes;
  size_t capacity;
  size_t length;
} ostrel_buffer;

/* Starts the broker at `path`, or, when `path` is NULL, the installed one, wherever the host
 * program lives: /usr/libexec/ostrel/ostrel-starter, where the packages put it (and which the
 * packages' `pkg-config --variable=broker ostrel-host` names), then
 * PREFIX/libexec/ostrel/ostrel-starter for the prefix the kit was configured with; never one
 * found through the working directory or the host program's. `pkg-config --variable=broker
 * ostrel-host` names the installed kit's; a kit installed under another prefix than it was
 * configured for needs that path given. The broker gets an empty environment and no
 * descriptor of the host's. NULL on failure; `reason`, when not NULL, says why
 * (OSTREL_NO_DESCRIPTORS when the host had no descriptor to spare, OSTREL_NO_BROKER for
 * any other failure of the start), and ostrel_start_failure which paths were tried. Safe to call from a host with other threads,
 * forking ones included: it returns as soon as the new process has executed the broker or
 * failed to, without a wait on any descriptor another process could hold. Only a process of
 * the host's user that stops the new process before its exec (SIGSTOP, or by tracing it)
 * holds the call, until it lets it go, as it would hold a posix_spawn. */
OSTREL_HOST_API ostrel_broker* ostrel_start(const char* path, ostrel_reason* reason);

/* Connects to the broker that the system runs as a service (the ostrel-starter.socket unit)
 * at the Unix socket `socket_path`, or, when it is NULL, at the installed service's,
 * "/run/ostrel/starter.sock" (`pkg-config --variable=socket ostrel-host` names it). For a
 * host that the system denies network (a seccomp filter on Internet sockets, a network
 * namespace of its own): a broker it started would inherit that, but the service's runs
 * outside it, under a user of its own, and so do its relays. The service starts one broker
 * for each connection; the call waits for it to answer a first command, so that a handle
 * returned is served. Every other call works on the handle as on one from ostrel_start.
 * NULL on failure, with `reason` (when not NULL) OSTREL_NO_SERVICE, OSTREL_SERVICE_REFUSED,
 * OSTREL_SERVICE_DENIED, OSTREL_NO_REPLY, or another as for ostrel_start; and
 * ostrel_start_failure says "PATH: REASON" with the system's text. Returns within 10 seconds:
 * 5 for room in the service's queue, 5 for its broker's first answer. */
OSTREL_HOST_API ostrel_broker* ostrel_connect(const char* socket_path, ostrel_reason* reason);

/* Why the calling thread's last ostrel_start or ostrel_connect failed: each path tried, in order, with the
 * system's reason, as "PATH: REASON" joined by "; " (for example
 * "/usr/local/libexec/ostrel/ostrel-starter: No such file or directory"). Empty after a start
 * that succeeded. A string of the calling thread, valid until its next ostrel_start. */
OSTREL_HOST_API const char* ostrel_start_failure(void);

/* One whole exchange: starts the relay, writes the `request_length` bytes of `request` to
 * it and closes its input, collects its standard output in `answer` and its status line
 * in `status_line` (NULL: thrown away), and waits for it to end. A loop over ostrel_begin,
 * poll(2) on ostrel_descriptor for ostrel_time_left, and ostrel_proceed.
 *
 * `timeout_ms` bounds the whole call, the broker's replies included: a relay still running
 * then is killed (OSTREL_TIMED_OUT), within the promise above. It must be at least 1; 0 is
 * refused (OSTREL_BAD_ARGUMENT), not read as "no limit".
 *
 * `answer` is required (NULL is OSTREL_BAD_ARGUMENT); an answer longer than its capacity
 * gives OSTREL_TOO_MUCH_OUTPUT, with as much as fits. A status line longer than its buffer
 * is cut short and changes nothing else. `exit_status` (may be NULL) is set on every return:
 * the relay's exit status, 0 to 255, or -1 when it has none; the answer record is whole only
 * when the result is OSTREL_OK and the status OSTREL_RELAY_ANSWERED.
 *
 * After a failure in the conversation with the broker (OSTREL_BROKER_GONE, OSTREL_NO_REPLY,
 * OSTREL_RECEIVE_FAILED, OSTREL_TRUNCATED_CONTROL, OSTREL_MALFORMED_REPLY,
 * OSTREL_BAD_DESCRIPTOR, OSTREL_NO_DESCRIPTORS, and OSTREL_WAIT_FAILED when the kit's own loop descriptor failed)
 * or OSTREL_OUT_OF_MEMORY the handle only answers OSTREL_OUT_OF_STEP: end it and start
 * another. After any other result it is ready for the next exchange. */
OSTREL_HOST_API ostrel_reason ostrel_exchange(ostrel_broker* broker, const void* request,
                                              size_t request_length, int timeout_ms,
                                              ostrel_buffer* answer, ostrel_buffer* status_line,
                                              int* exit_status);

/* The same exchange for a host with an event loop, in calls that never block.
 *
 * ostrel_begin starts it: the arguments of ostrel_exchange except exit_status (`request` is
 * copied; `answer` and `status_line` must stay valid until ostrel_proceed returns something
 * other than OSTREL_IN_PROGRESS). OSTREL_OK when it started, else the failure at once: the
 * reasons ostrel_exchange gives, and OSTREL_BUSY when an exchange already runs on the
 * handle. The deadline is timeout_ms from this call. */
OSTREL_HOST_API ostrel_reason ostrel_begin(ostrel_broker* broker, const void* request,
                                           size_t request_length, int timeout_ms,
                                           ostrel_buffer* answer, ostrel_buffer* status_line);

/* One descriptor for the host's loop to watch for readability, the same for the handle's
 * whole life (the kit's own epoll descriptor); -1 for NULL. Never read from it. */
OSTREL_HOST_API int ostrel_descriptor(const ostrel_broker* broker);

/* Milliseconds until the running exchange's present deadline (for the loop's timer): 0 means
 * call ostrel_proceed now; -1 when no exchange runs. */
OSTREL_HOST_API int ostrel_time_left(const ostrel_broker* broker);

/* The same deadline as a moment: milliseconds on CLOCK_MONOTONIC (clock_gettime), for a loop
 * whose timers take one (sd-event's sd_event_add_time and GLib's g_source_set_ready_time, in
 * microseconds of that clock: times 1000); call ostrel_proceed once it has come. It moves as
 * the time left does (once, to the end of the grace second, when the deadline passes or a
 * cancel comes): read it again after each ostrel_proceed. -1 when no exchange runs. */
OSTREL_HOST_API int64_t ostrel_deadline_ms(const ostrel_broker* broker);

/* Does whatever is ready and returns without blocking: OSTREL_IN_PROGRESS while the exchange
 * runs (call again when ostrel_descriptor is readable or ostrel_time_left has passed); else
 * its result exactly as ostrel_exchange gives it, with `exit_status` (may be NULL) set as
 * there, and the handle is ready for the next ostrel_begin. OSTREL_BAD_ARGUMENT when no
 * exchange runs. */
OSTREL_HOST_API ostrel_reason ostrel_proceed(ostrel_broker* broker, int* exit_status);

/* Tells the broker to kill any relay it holds ("k") and waits for its reply, after taking
 * any reply still owed from a cancelled exchange. An exchange still running on the handle
 * (one the host's loop let go after ostrel_cancel, with uv_close or a Deferred's cancel) is
 * cancelled and driven to its end here first, within the grace second of its cancel; its
 * answer and status_line buffers are not written again. Returns within 5 seconds, with the
 * relay gone when the result is OSTREL_OK, and the handle ready for the next exchange
 * unless the broker failed (the reasons that leave it out of step, as for ostrel_exchange). */
OSTREL_HOST_API ostrel_reason ostrel_kill(ostrel_broker* broker);

/* Cancels the exchange running on `broker` when this is called, in either form, from any
 * thread (a UI's "cancel"): it kills the relay and ends with OSTREL_CANCELLED within the
 * promise above; the descriptor of an event loop turns readable for it. A cancel reaches
 * only that exchange: one called while none runs does nothing, and one that races with an
 * exchange's end never reaches the next (each exchange has a number of its own, and a cancel
 * is for the number running when it is read). A reply the broker still owes when the
 * cancelled exchange returns (for example to "s", while the broker checks the relay) is taken
 * by the next call within its own deadline, before its first command; the relay that reply
 * may start is killed at once. Never waits. OSTREL_OK, or OSTREL_BAD_ARGUMENT for NULL. Not
 * to be called once ostrel_end has begun. */
OSTREL_HOST_API ostrel_reason ostrel_cancel(ostrel_broker* broker);

/* Closes the command socket, which makes the broker kill any relay and exit; reaps the
 * broker, killing it when it has not exited within 5 seconds; frees the handle. Returns
 * within 6 seconds, whatever the broker or another process does. The kit signals and reaps
 * the broker only through the process descriptor it holds from the broker's start, never
 * by its process id: no other child of the host is touched, even one that has taken over
 * the id of a broker the host reaped.
 * Returns the broker's wait status, or -1 when there is none to be had:
 *  - the host ignores SIGCHLD (the kernel reaped the broker) or reaped it itself
 *    (waitpid(-1) or the broker's process id): the host has whatever status there was;
 *  - a tracer (any process of the host's user may trace the broker) still held the
 *    broker's exit at the bound: the broker is left a zombie child of the host until the
 *    tracer lets go; then the kernel reaps it if the host ignores SIGCHLD, and otherwise
 *    the host's own wait (waitpid(-1)) or the host's end does.
 * A handle from ostrel_connect has no process of the host's: ostrel_end closes the
 * connection at once (the service's broker then kills any relay and exits) and returns -1.
 * In a process other than the one that started the broker (a child of the host's fork),
 * ostrel_end only closes that process's copies of the handle's descriptors and frees it,
 * returning -1 at once: the broker stays the starter's, neither signalled nor waited for. A
 * child that forks from a host may so end its copy (or simply exit) without touching the
 * parent's exchanges; it must not run an exchange on it.
 * NULL is allowed and returns -1. Ending the same handle twice is undefined, as is any call
 * with it afterwards. */
OSTREL_HOST_API int ostrel_end(ostrel_broker* broker);

#ifdef __cplusplus
}
#endif

#endif /* OSTREL_HOST_H */

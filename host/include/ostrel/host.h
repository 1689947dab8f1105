/* The ostrel host kit, for host applications written in C or anything that calls C.
 *
 *   ostrel_reason reason;
 *   ostrel_broker *broker = ostrel_start(NULL, &reason);
 *   ostrel_exchange(broker, request, length, 60000, &answer, &status_line, &exit_status);
 *   ostrel_end(broker);
 *
 * A broker handle is used by one thread at a time; different handles are independent. The
 * kit keeps no global state and owns every descriptor it opens: none is left open in the
 * host after ostrel_end, and all of them are close-on-exec. Nothing here raises a signal
 * in the host (SIGPIPE included) or needs a particular disposition of one. */
#ifndef OSTREL_HOST_H
#define OSTREL_HOST_H

#include <stddef.h>

#if defined(__GNUC__)
#define OSTREL_HOST_API __attribute__((visibility("default")))
#else
#define OSTREL_HOST_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Why a call failed. The values are fixed: new ones are only ever added at the end. */
typedef enum ostrel_reason {
  OSTREL_OK = 0,
  OSTREL_OUT_OF_MEMORY = 1,
  OSTREL_BAD_ARGUMENT = 2,      /* a null handle or buffer, or a negative timeout */
  OSTREL_NO_BROKER = 3,         /* the broker could not be found or started */
  OSTREL_BROKER_GONE = 4,       /* the broker closed the command socket or has exited */
  OSTREL_NO_REPLY = 5,          /* the broker did not reply in time */
  OSTREL_RECEIVE_FAILED = 6,    /* receiving a reply from the broker failed */
  OSTREL_TRUNCATED_CONTROL = 7, /* the reply to "s" carried more descriptors than asked for */
  OSTREL_MALFORMED_REPLY = 8,   /* a reply of the wrong shape */
  OSTREL_REFUSED = 9,           /* the broker started no relay ("N"): a check failed */
  OSTREL_TIMED_OUT = 10,        /* the relay did not finish in time and was killed */
  OSTREL_TOO_MUCH_OUTPUT = 11,  /* the relay wrote more than the buffers hold */
  OSTREL_WAIT_FAILED = 12,      /* waiting for the relay's pipes failed */
  OSTREL_NO_EXIT_STATUS = 13,   /* the relay ended by a signal, without an exit status */
  OSTREL_OUT_OF_STEP = 14       /* an earlier failure left the broker out of step */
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

/* Starts the broker at `path`, or, when `path` is NULL, the installed one: the
 * ostrel-starter in ../libexec/ostrel/ from the running program's directory, else the one
 * beside the program (never one found through the working directory). The broker gets an
 * empty environment and no descriptor of the host's. NULL on failure; `reason`, when not
 * NULL, says why. Safe to call from a host with other threads. */
OSTREL_HOST_API ostrel_broker* ostrel_start(const char* path, ostrel_reason* reason);

/* One whole exchange: starts the relay, writes the `request_length` bytes of `request` to
 * it and closes its input, collects its standard output in `answer` and its status line
 * in `status_line` (NULL: thrown away), and waits for it to end. A relay still running
 * after `timeout_ms` is killed. `exit_status` (may be NULL) receives the relay's exit
 * status, 0 to 255, or -1 when it has none; the answer record is whole only when the result
 * is OSTREL_OK and the status 0. After a failure in the conversation with the broker
 * (OSTREL_BROKER_GONE, OSTREL_NO_REPLY, OSTREL_RECEIVE_FAILED, OSTREL_TRUNCATED_CONTROL,
 * OSTREL_MALFORMED_REPLY) or OSTREL_OUT_OF_MEMORY the handle only answers
 * OSTREL_OUT_OF_STEP: end it and start another. After any other result it is ready for the
 * next exchange. */
OSTREL_HOST_API ostrel_reason ostrel_exchange(ostrel_broker* broker, const void* request,
                                              size_t request_length, int timeout_ms,
                                              ostrel_buffer* answer, ostrel_buffer* status_line,
                                              int* exit_status);

/* Tells the broker to kill any relay it holds ("k") and waits for its reply. */
OSTREL_HOST_API ostrel_reason ostrel_kill(ostrel_broker* broker);

/* Closes the command socket, which makes the broker kill any relay and exit; reaps the
 * broker, killing it when it has not exited within 5 seconds; frees the handle. Returns the
 * broker's wait status, or -1 when it could not be reaped. NULL is allowed and returns -1. */
OSTREL_HOST_API int ostrel_end(ostrel_broker* broker);

#ifdef __cplusplus
}
#endif

#endif /* OSTREL_HOST_H */

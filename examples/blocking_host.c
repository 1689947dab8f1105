/* A host that makes one exchange and waits for it: the simplest use of the host kit.
 *
 *   blocking_host REQUEST_FILE [BROKER]
 *
 * Starts the broker (BROKER, or the installed one), sends the request record read from
 * REQUEST_FILE, and writes the answer record to standard output. Exits with the relay's
 * exit status (0: answered), or 100 plus the kit's reason when the exchange failed. */
#include <stdio.h>

#include <ostrel/host.h>

int main(int argc, char** argv) {
  unsigned char request[OSTREL_LONG_REQUEST_SIZE + 1];
  unsigned char answer_bytes[OSTREL_ANSWER_SIZE];
  char status_bytes[256];
  ostrel_buffer answer = {answer_bytes, sizeof answer_bytes, 0};
  ostrel_buffer status_line = {status_bytes, sizeof status_bytes, 0};
  ostrel_reason reason;
  ostrel_broker* broker;
  size_t length;
  int exit_status = -1;
  FILE* file;

  if (argc < 2 || argc > 3) {
    fprintf(stderr, "usage: blocking_host REQUEST_FILE [BROKER]\n");
    return 64;
  }
  if ((file = fopen(argv[1], "rb")) == NULL) {
    perror(argv[1]);
    return 66;
  }
  length = fread(request, 1, sizeof request, file);
  fclose(file);

  broker = ostrel_start(argc == 3 ? argv[2] : NULL, &reason);
  if (broker == NULL) {
    fprintf(stderr, "blocking_host: %s\n", ostrel_reason_text(reason));
    return 100 + (int)reason;
  }
  /* Returns within the timeout plus one second, whatever the broker and the relay do. */
  reason = ostrel_exchange(broker, request, length, 60000, &answer, &status_line, &exit_status);
  ostrel_end(broker);
  if (reason != OSTREL_OK) {
    fprintf(stderr, "blocking_host: %s\n", ostrel_reason_text(reason));
    return 100 + (int)reason;
  }
  fprintf(stderr, "%.*s", (int)status_line.length, status_bytes);
  if (exit_status == OSTREL_RELAY_ANSWERED) fwrite(answer.bytes, 1, answer.length, stdout);
  return exit_status;
}

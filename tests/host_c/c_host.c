/* A host application in C99, built against an installed kit with pkg-config alone:
 *   c_host REQUEST_FILE [BROKER]
 * One exchange; the answer on standard output, the relay's status line (or the paths the
 * kit tried) and the kit's reason on standard error; the relay's exit status, or 100 plus the reason. The buffers
 * are sized by the header's constants alone. */
#include <stdio.h>

#include <ostrel/host.h>

int main(int argc, char** argv) {
  unsigned char request[OSTREL_LONG_REQUEST_SIZE + 1], answer_bytes[OSTREL_ANSWER_SIZE];
  char status_bytes[512];
  ostrel_buffer answer = {answer_bytes, sizeof answer_bytes, 0};
  ostrel_buffer status_line = {status_bytes, sizeof status_bytes, 0};
  ostrel_reason reason = OSTREL_OK;
  ostrel_broker* broker;
  size_t length;
  int status = -1;
  FILE* file;

  if (argc < 2 || argc > 3 || (file = fopen(argv[1], "rb")) == NULL) return 64;
  length = fread(request, 1, sizeof request, file);
  fclose(file);
  broker = ostrel_start(argc == 3 ? argv[2] : NULL, &reason);
  if (broker != NULL) {
    reason = ostrel_exchange(broker, request, length, 60000, &answer, &status_line, &status);
    ostrel_end(broker);
  } else {
    fprintf(stderr, "tried: %s\n", ostrel_start_failure());
  }
  fwrite(answer.bytes, 1, answer.length, stdout);
  fwrite(status_line.bytes, 1, status_line.length, stderr);
  fprintf(stderr, "reason: %s\n", ostrel_reason_text(reason));
  return reason == OSTREL_OK ? status : 100 + (int)reason;
}

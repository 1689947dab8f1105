/* ostrel-connect-host SOCKET REQUEST_FILE: one exchange through the broker service with
 * ostrel_connect ("-" for SOCKET: the default, NULL). The answer goes to standard output,
 * the status line and the kit's reason to standard error; the exit status is the relay's,
 * or 70 when the connection failed and 71 when the exchange did. */
#include <ostrel/host.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
  unsigned char request[OSTREL_LONG_REQUEST_SIZE + 1], answer[OSTREL_ANSWER_SIZE];
  char line[256];
  if (argc != 3) return 64;
  FILE* file = fopen(argv[2], "rb");
  if (file == NULL) return 66;
  size_t length = fread(request, 1, sizeof request, file);
  fclose(file);

  ostrel_reason reason;
  ostrel_broker* broker = ostrel_connect(strcmp(argv[1], "-") == 0 ? NULL : argv[1], &reason);
  if (broker == NULL) {
    fprintf(stderr, "reason: %s\nfailure: %s\n", ostrel_reason_text(reason), ostrel_start_failure());
    return 70;
  }
  ostrel_buffer answer_buffer = {answer, sizeof answer, 0};
  ostrel_buffer status_line = {line, sizeof line - 1, 0};
  int exit_status = -1;
  reason = ostrel_exchange(broker, request, length, 60000, &answer_buffer, &status_line,
                           &exit_status);
  int ended = ostrel_end(broker);
  fwrite(answer, 1, answer_buffer.length, stdout);
  line[status_line.length] = '\0';
  fprintf(stderr, "%sreason: %s\nended: %d\n", line, ostrel_reason_text(reason), ended);
  return reason == OSTREL_OK ? exit_status : 71;
}

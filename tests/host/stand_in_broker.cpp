// A stand-in broker for the host kit's tests: it speaks the command protocol on descriptor 0
// as the real one does, with no relay behind it, and takes its orders from the file named
// as itself plus ".script" (it gets no arguments beyond its path and no environment). Each
// line of the script is for one "s", in order: the milliseconds it waits before answering.
// A start is answered "S" with three pipes whose other ends it keeps as the relay's: it
// writes "answerN" to the output (N counts the starts from 1) and "ok\n" to the error, closes both
// and exits at once
// ("e" is answered "X" 0x00). A line may add "signal": that relay is taken as ended by a
// signal just as the host kills it, so its "e" is answered only once the next command has
// come, with "Z" 0x00 for the "e" and another for that command. "k" is answered "Z" 0x00;
// end of stream ends it.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

void sent(const void* bytes, std::size_t length) {
  if (send(0, bytes, length, MSG_NOSIGNAL) != static_cast<ssize_t>(length)) _exit(1);
}

// "S" with the write end of one pipe and the read ends of two others; the rest is done by
// the relay that is not there: its output and error written and closed.
void started(std::size_t number) {
  const std::string answer = "answer" + std::to_string(number);
  int input[2], output[2], error[2];
  if (pipe(input) != 0 || pipe(output) != 0 || pipe(error) != 0) _exit(1);
  if (write(output[1], answer.data(), answer.size()) != static_cast<ssize_t>(answer.size()) ||
      write(error[1], "ok\n", 3) != 3)
    _exit(1);
  close(output[1]);
  close(error[1]);
  const int passed[3] = {input[1], output[0], error[0]};
  char data = 'S';
  iovec vector{&data, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof passed)];
  msghdr message{};
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof passed);
  std::memcpy(CMSG_DATA(header), passed, sizeof passed);
  if (sendmsg(0, &message, MSG_NOSIGNAL) != 1) _exit(1);
  for (const int fd : passed)
    close(fd);
  close(input[0]);
}

}  // namespace

int main(int, char** argv) {
  std::vector<int> delays;
  std::vector<bool> signalled;
  std::ifstream script(std::string(argv[0]) + ".script");
  for (std::string line; std::getline(script, line);) {
    delays.push_back(std::atoi(line.c_str()));
    signalled.push_back(line.find("signal") != std::string::npos);
  }
  std::size_t starts = 0;
  for (;;) {
    char command = 0;
    const ssize_t got = recv(0, &command, 1, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return 0;
    if (command == 's') {
      poll(nullptr, 0, starts < delays.size() ? delays[starts] : 0);
      started(++starts);
    } else if (command == 'e' && starts > 0 && starts <= signalled.size() &&
               signalled[starts - 1]) {
      char next = 0;
      if (recv(0, &next, 1, 0) != 1) return 0;
      sent("Z\0Z\0", 4);
    } else if (command == 'e') {
      sent("X\0", 2);
    } else if (command == 'k') {
      sent("Z\0", 2);
    } else {
      return 0;
    }
  }
}

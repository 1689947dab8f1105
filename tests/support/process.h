// Starts a program with exactly the environment, descriptors and input a test chooses,
// and collects what it writes and how it ends.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

#include "common/unique_fd.h"

namespace ostrel::test {

struct Launch {
  std::string program;
  std::vector<std::string> args;         // after argv[0], which is the program path
  std::vector<std::string> environment;  // exactly these entries
  std::vector<std::string> input;        // written to standard input chunk by chunk
  int pauseBetweenChunksMs = 0;
  bool keepInputOpen = false;  // leave standard input open after the chunks
  bool closeStdin = false, closeStdout = false, closeStderr = false;
  std::vector<int> inherited;  // extra open descriptors (on /dev/null) at these numbers
  int stdinFrom = -1;          // when set, standard input is this descriptor, not a pipe
};

struct Outcome {
  bool exited = false;
  int status = -1;  // exit status when exited
  int signal = 0;   // terminating signal otherwise
  bool timedOut = false;
  std::string out, err;
};

struct Running {
  pid_t pid = -1;
  UniqueFd in, out, err;
};

// Forks and executes; the child gets the chosen descriptors and nothing else.
Running started(const Launch& launch);

// Feeds the input, drains both outputs and reaps the process; kills it after timeoutMs.
Outcome finished(Running& running, const Launch& launch, int timeoutMs = 20000);

Outcome run(const Launch& launch, int timeoutMs = 20000);

// The descriptor numbers a process holds open, from /proc/PID/fd.
std::vector<int> openDescriptors(pid_t pid);

// Whether this process's open descriptors come to be `expected` within `timeoutMs`: the kit
// closes a descriptor it refused, other than a pipe end, on a thread of its own.
bool ownDescriptorsBecome(const std::vector<int>& expected, int timeoutMs = 10000);

// Waits, at most timeoutMs, until the process is blocked in read() on descriptor 0, as
// /proc/PID/syscall shows it. Everything a program does before its first read lies behind it.
bool blockedReadingInput(pid_t pid, int timeoutMs = 10000);

}  // namespace ostrel::test

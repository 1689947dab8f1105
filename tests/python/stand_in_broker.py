"""A stand-in for ostrel-starter, played from a script of rounds: silent, late or hostile.

The kit starts it as it starts the broker (an empty environment, the command socket as
descriptor 0); stand_in_broker_at() writes the program that does so. Each "s" takes the
next round (the last one repeats), a dict of:

  start        "S" (pipe ends of a relay played here), "N", "silent" (no reply to anything
               from then on), "malformed" (a reply of one unknown byte), "sockets" (three
               socket ends in place of pipe ends)
  start_delay  seconds before the reply to "s"
  relay        "answer" (reads the request, writes ANSWER and "ostrel-tavrin: answered"),
               "hang" (writes nothing, keeps its ends open), "blocking" (as hang, with
               O_NONBLOCK cleared on every end passed, copies of which it keeps)
  exit         the relay's exit status for "X"
  end_delay    seconds before the reply to "e" (a hanging relay is only ever killed)
  kill_delay   seconds before the reply to "k"

Every command byte received is appended to the log as "command <hex>\\n", and each request
read as "request <hex>\\n"; the log is written through at once so that tests may read it while the
stand-in runs.
"""

import fcntl
import os
import socket
import sys
import time

ANSWER = bytes(range(256)) + bytes(range(153))  # 409 bytes
STATUS_LINE = b"ostrel-tavrin: answered\n"


def stand_in_broker_at(directory, rounds, log_path):
    """Writes an executable stand-in broker playing `rounds` into `directory`; its path."""
    path = os.path.join(directory, "stand-in-broker")
    here = os.path.dirname(os.path.abspath(__file__))
    with open(path, "w") as program:
        program.write(f"#!{sys.executable} -IB\n"
                      f"import sys\n"
                      f"sys.path.insert(0, {here!r})\n"
                      f"import stand_in_broker\n"
                      f"stand_in_broker.played({rounds!r}, {log_path!r})\n")
    os.chmod(path, 0o755)
    return path


class _Relay:
    """The ends a round passed, as far as this side keeps them."""

    def __init__(self):
        self.kept = []

    def closed(self):
        for fd in self.kept:
            os.close(fd)
        self.kept = []


def _pipes_passed(command, round_, relay, log):
    input_read, input_write = os.pipe()
    output_read, output_write = os.pipe()
    error_read, error_write = os.pipe()
    passed = [input_write, output_read, error_read]
    socket.send_fds(command, [b"S"], passed)
    behaviour = round_.get("relay", "answer")
    if behaviour == "blocking":
        for fd in passed:
            flags = fcntl.fcntl(fd, fcntl.F_GETFL)
            fcntl.fcntl(fd, fcntl.F_SETFL, flags & ~os.O_NONBLOCK)
        relay.kept = passed + [input_read, output_write, error_write]
        return
    for fd in passed:
        os.close(fd)
    if behaviour == "hang":
        relay.kept = [input_read, output_write, error_write]
        return
    request = b""
    while True:
        piece = os.read(input_read, 4096)
        if not piece:
            break
        request += piece
    os.close(input_read)
    log(b"request " + request.hex().encode() + b"\n")
    # A kit that gave up on this relay has closed its ends: the broker plays on regardless.
    for fd, text in ((output_write, ANSWER), (error_write, STATUS_LINE)):
        try:
            os.write(fd, text)
        except BrokenPipeError:
            pass
        os.close(fd)


def _sockets_passed(command):
    pairs = [socket.socketpair() for _ in range(3)]
    socket.send_fds(command, [b"S"], [pair[0].fileno() for pair in pairs])
    for pair in pairs:
        for end in pair:
            end.close()


def played(rounds, log_path):
    log_file = open(log_path, "ab", buffering=0)
    command = socket.socket(fileno=0)
    relay = _Relay()
    round_ = {}
    started = 0
    silent = False
    hanging = False
    while True:
        byte = command.recv(1)
        if not byte:
            return
        log_file.write(b"command " + byte.hex().encode() + b"\n")
        if silent:
            continue
        if byte == b"s":
            round_ = rounds[min(started, len(rounds) - 1)]
            started += 1
            time.sleep(round_.get("start_delay", 0))
            start = round_.get("start", "S")
            if start == "silent":
                silent = True
            elif start == "N":
                command.sendall(b"N")
            elif start == "malformed":
                command.sendall(b"Q")
            elif start == "sockets":
                _sockets_passed(command)
            else:
                _pipes_passed(command, round_, relay, log_file.write)
                hanging = round_.get("relay", "answer") != "answer"
        elif byte == b"e":
            if hanging:
                continue  # the "k" that comes answers both
            time.sleep(round_.get("end_delay", 0))
            command.sendall(b"X" + bytes([round_.get("exit", 0)]))
        elif byte == b"k":
            time.sleep(round_.get("kill_delay", 0))
            relay.closed()
            hanging = False
            command.sendall(b"Z\0")
        else:
            return

#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_reply_reader: one file per shape of broker behaviour."""
import os

KIND = {"read": 0, "write": 1, "socket": 2, "null": 3, "again": 4, "dup": 5}


def message(data, kinds=()):
    return bytes([len(data) - 1]) + data + bytes([len(kinds)]) + bytes(KIND[k] for k in kinds)


PIPES = ("write", "read", "read")
SEEDS = {
    "started": b"\0" + message(b"S", PIPES),
    "started_then_exited": b"\0" + message(b"S", PIPES) + message(b"X\x41"),
    "started_then_no_status_in_pieces": b"\0" + message(b"S", PIPES) + message(b"Z") + message(b"\0"),
    "refused": b"\0" + message(b"N"),
    "refused_then_gone": b"\1" + message(b"N"),
    "gone": b"\1",
    "one_pipe_for_two_outputs": b"\0" + message(b"S", ("write", "read", "again")),
    "one_pipe_through_two_descriptors": b"\0" + message(b"S", ("write", "read", "dup")),
    "socket_for_error": b"\0" + message(b"S", ("write", "read", "socket")),
    "null_for_input": b"\0" + message(b"S", ("null", "read", "read")),
    "directions_swapped": b"\0" + message(b"S", ("read", "write", "write")),
    "too_many_to_hold": b"\0" + message(b"S", ("read",) * 31),
    "two_messages_with_descriptors": b"\0" + message(b"SS", PIPES) + message(b"S", PIPES),
    "descriptors_with_an_end_reply": b"\0" + message(b"Z\0", PIPES),
}

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "reply_reader")
os.makedirs(here, exist_ok=True)
for name, data in SEEDS.items():
    with open(os.path.join(here, name), "wb") as out:
        out.write(data)

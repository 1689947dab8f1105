"""A running broker, and one exchange through it: blocking, or on an asyncio loop."""

import asyncio
import contextlib
import ctypes
import dataclasses
import math
import os
import threading

from ._kit import Buffer, library
from ._reasons import Reason, error_for
from ._records import ANSWER_SIZE

# The relay's status line is one short line; the kit cuts a longer one short.
_STATUS_LINE_CAPACITY = 1024
_LONGEST_TIMEOUT_MS = 2**31 - 1


@dataclasses.dataclass(frozen=True)
class Answer:
    """How an exchange ended. `body` is the 409-byte answer record only when
    `exit_status` is RELAY_ANSWERED; `status_line` is the relay's, without its newline;
    `exit_status` is the relay's exit status."""

    body: bytes
    status_line: str
    exit_status: int


def _milliseconds(timeout):
    """Seconds as the kit's whole milliseconds, rounded up: any positive timeout is at least
    1 ms, and one beyond the kit's range is its longest."""
    if not timeout > 0:  # NaN included
        return 0
    if timeout >= _LONGEST_TIMEOUT_MS / 1000:
        return _LONGEST_TIMEOUT_MS
    return max(0, math.ceil(timeout * 1000))


class _Call:
    """The request and the buffers of one exchange, alive until the kit is done with
    them."""

    def __init__(self, request, timeout):
        request = bytes(request)
        self.request = (ctypes.c_ubyte * len(request)).from_buffer_copy(request)
        self.length = len(request)
        self.timeout_ms = _milliseconds(timeout)
        self._answer_bytes = ctypes.create_string_buffer(ANSWER_SIZE)
        self._status_bytes = ctypes.create_string_buffer(_STATUS_LINE_CAPACITY)
        self.answer = Buffer(ctypes.cast(self._answer_bytes, ctypes.c_void_p), ANSWER_SIZE, 0)
        self.status_line = Buffer(ctypes.cast(self._status_bytes, ctypes.c_void_p),
                                  _STATUS_LINE_CAPACITY, 0)

    def answered(self, reason, exit_status):
        if reason != Reason.OK:
            raise error_for(reason)
        line = self._status_bytes.raw[:self.status_line.length]
        if line.endswith(b"\n"):
            line = line[:-1]
        return Answer(body=self._answer_bytes.raw[:self.answer.length],
                      status_line=line.decode("utf-8", "backslashreplace"),
                      exit_status=exit_status)


class _Drive:
    """Drives one begun exchange from an asyncio loop: ostrel_proceed whenever the kit's
    descriptor turns readable or its time left has passed. `ended` gets (reason, exit
    status) once the exchange is over."""

    def __init__(self, loop, handle):
        self._loop = loop
        self._handle = handle
        self._descriptor = library.ostrel_descriptor(handle)
        self._timer = None
        self.ended = loop.create_future()
        loop.add_reader(self._descriptor, self._proceed)
        self._armed()

    def _armed(self):
        if self._timer is not None:
            self._timer.cancel()
        left = library.ostrel_time_left(self._handle)
        self._timer = self._loop.call_later(max(left, 0) / 1000, self._proceed)

    def _proceed(self):
        exit_status = ctypes.c_int(-1)
        reason = library.ostrel_proceed(self._handle, ctypes.byref(exit_status))
        if reason == Reason.IN_PROGRESS:
            self._armed()
            return
        self._loop.remove_reader(self._descriptor)
        self._timer.cancel()
        self.ended.set_result((reason, exit_status.value))


async def _to_its_end(future):
    """Awaits `future` through any number of further cancellations."""
    while not future.done():
        try:
            await asyncio.shield(future)
        except asyncio.CancelledError:
            pass


class Broker:
    """A broker started for this host, ended by close() or at the end of a `with` block.

    `path` names the broker program; None starts the installed one. One exchange runs at
    a time on a broker; cancel() may be called from any thread."""

    def __init__(self, path=None):
        self._handle = None
        self._handle_lock = threading.Lock()  # cancel() against close()
        self._exchanging_lock = threading.Lock()
        reason = ctypes.c_int(Reason.OK)
        encoded = None if path is None else os.fsencode(path)
        handle = library.ostrel_start(encoded, ctypes.byref(reason))
        if not handle:
            raise error_for(reason.value, None if path is None else os.fsdecode(encoded))
        self._handle = handle

    def __enter__(self):
        return self

    def __exit__(self, *unused):
        self.close()

    def __del__(self):
        if getattr(self, "_handle", None) is not None:
            with contextlib.suppress(Exception):
                self.close()

    def close(self):
        """Ends the broker (ostrel_end): it kills any relay and exits. Returns its wait
        status, -1 when it could not be reaped, None when it was already closed."""
        if not self._exchanging_lock.acquire(blocking=False):
            raise RuntimeError("an exchange still runs on this broker")
        try:
            with self._handle_lock:
                handle, self._handle = self._handle, None
            return None if handle is None else library.ostrel_end(handle)
        finally:
            self._exchanging_lock.release()

    def cancel(self):
        """Ends the exchange running on this broker (ostrel_cancel): it kills the relay and
        raises Cancelled. Never waits; from any thread."""
        with self._handle_lock:
            if self._handle is not None:
                library.ostrel_cancel(self._handle)

    @contextlib.contextmanager
    def _exchanging(self):
        if not self._exchanging_lock.acquire(blocking=False):
            raise error_for(Reason.BAD_ARGUMENT, "an exchange already runs on this broker")
        try:
            if self._handle is None:
                raise error_for(Reason.BAD_ARGUMENT, "the broker is closed")
            yield self._handle
        finally:
            self._exchanging_lock.release()

    def exchange(self, request, timeout):
        """One whole exchange (ostrel_exchange): `request` is the request record, `timeout`
        in seconds bounds the whole call (it returns at most one second later, whatever the
        broker and the relay do). Returns an Answer; raises Error on a failure of the kit."""
        with self._exchanging() as handle:
            call = _Call(request, timeout)
            exit_status = ctypes.c_int(-1)
            reason = library.ostrel_exchange(
                handle, call.request, call.length, call.timeout_ms, ctypes.byref(call.answer),
                ctypes.byref(call.status_line), ctypes.byref(exit_status))
            return call.answered(reason, exit_status.value)

    async def exchange_async(self, request, timeout):
        """exchange() on the running asyncio loop, driven by the kit's event-loop form
        without a thread. Cancelling the awaiting task cancels the exchange (the relay is
        killed) and waits for it to end, within the second the kill may take."""
        loop = asyncio.get_running_loop()
        with self._exchanging() as handle:
            call = _Call(request, timeout)
            reason = library.ostrel_begin(handle, call.request, call.length, call.timeout_ms,
                                          ctypes.byref(call.answer),
                                          ctypes.byref(call.status_line))
            if reason != Reason.OK:
                raise error_for(reason)
            drive = _Drive(loop, handle)
            try:
                reason, exit_status = await asyncio.shield(drive.ended)
            except asyncio.CancelledError:
                if not drive.ended.done():
                    library.ostrel_cancel(handle)
                await _to_its_end(drive.ended)
                raise
            return call.answered(reason, exit_status)

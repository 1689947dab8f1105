"""A running broker, and one exchange through it: blocking, on an asyncio loop, or driven
by any other event loop through fileno(), begin(), proceed() and time_left()."""

from __future__ import annotations

import asyncio
import ctypes
import dataclasses
import math
import os
import select
import threading
import warnings
from typing import Optional, Union

from ._kit import Buffer, library
from ._reasons import NoBrokerError, Reason, error_for
from ._records import (ANSWER_SIZE, LONG_REQUEST_KINDS, LONG_REQUEST_SIZE, REQUEST_LEAD,
                       SHORT_REQUEST_KINDS, SHORT_REQUEST_SIZE)

# The relay's status line is one short line; the kit cuts a longer one short.
_STATUS_LINE_CAPACITY = 1024
_LONGEST_TIMEOUT_MS = 2**31 - 1

Timeout = Optional[float]
Request = Union[bytes, bytearray, memoryview]


@dataclasses.dataclass(frozen=True)
class Answer:
    """How an exchange ended. `body` is the 409-byte answer record only when
    `exit_status` is RELAY_ANSWERED; `status_line` is the relay's, without its newline;
    `exit_status` is the relay's exit status."""

    body: bytes
    status_line: str
    exit_status: int


Answer.__module__ = "ostrel"


def _milliseconds(timeout: Timeout) -> int:
    """Seconds as the kit's whole milliseconds, rounded up: any positive timeout is at least
    1 ms, and one beyond the kit's range (or None, no limit of the caller's) is its
    longest."""
    if timeout is None:
        return _LONGEST_TIMEOUT_MS
    if not timeout > 0:  # NaN included
        return 0
    if timeout >= _LONGEST_TIMEOUT_MS / 1000:
        return _LONGEST_TIMEOUT_MS
    return max(0, math.ceil(timeout * 1000))


def _request_record(request: Request) -> bytes:
    """`request` as bytes once it has a request record's size, lead byte and kind; a
    BadArgumentError (a ValueError) before any relay is started otherwise."""
    record = bytes(request)
    kinds = {SHORT_REQUEST_SIZE: SHORT_REQUEST_KINDS, LONG_REQUEST_SIZE: LONG_REQUEST_KINDS}
    if len(record) not in kinds:
        raise error_for(Reason.BAD_ARGUMENT, f"a request record has {SHORT_REQUEST_SIZE} or "
                        f"{LONG_REQUEST_SIZE} bytes, not {len(record)}")
    if record[0] != REQUEST_LEAD or record[1] not in kinds[len(record)]:
        raise error_for(Reason.BAD_ARGUMENT, f"a {len(record)}-byte request record begins "
                        f"with {REQUEST_LEAD:#04x} and one of {kinds[len(record)]!r}")
    return record


class _Call:
    """The request and the buffers of one exchange, held by the broker for as long as the
    kit may write them, and what drives the exchange: "blocking" (a thread inside the kit),
    "async" (a task) or "loop" (the host's own loop, through proceed())."""

    def __init__(self, request: bytes, timeout: Timeout, driver: str) -> None:
        self.request = (ctypes.c_ubyte * len(request)).from_buffer_copy(request)
        self.length = len(request)
        self.timeout_ms = _milliseconds(timeout)
        self._answer_bytes = ctypes.create_string_buffer(ANSWER_SIZE)
        self._status_bytes = ctypes.create_string_buffer(_STATUS_LINE_CAPACITY)
        self.answer = Buffer(ctypes.cast(self._answer_bytes, ctypes.c_void_p), ANSWER_SIZE, 0)
        self.status_line = Buffer(ctypes.cast(self._status_bytes, ctypes.c_void_p),
                                  _STATUS_LINE_CAPACITY, 0)
        self.driver = driver
        self.thread = threading.current_thread()
        self.task: Optional[asyncio.Task] = None

    def abandoned(self) -> bool:
        """Whether nothing drives the exchange any more: the task that did is gone, or the
        thread that did has come back, or is gone. A KeyboardInterrupt (or any exception)
        between two steps of the driver leaves exactly this."""
        if self.driver == "async":
            return self.task is None or self.task.done() or self.task.get_loop().is_closed()
        if self.driver == "blocking":
            return self.thread is threading.current_thread() or not self.thread.is_alive()
        return False

    def answered(self, reason: int, exit_status: int) -> Answer:
        if reason != Reason.OK:
            raise error_for(reason)
        line = self._status_bytes.raw[:self.status_line.length]
        if line.endswith(b"\n"):
            line = line[:-1]
        return Answer(body=self._answer_bytes.raw[:self.answer.length],
                      status_line=line.decode("utf-8", "backslashreplace"),
                      exit_status=exit_status)


class Broker:
    """A broker started for this host, ended by close(), aclose() or at the end of a `with`
    or `async with` block.

    `path` names the broker program; None starts the installed one. One exchange runs at
    a time on a broker; cancel() may be called from any thread.

    An exchange runs blocking (exchange()), on an asyncio loop (exchange_async()), or on any
    other loop: begin() starts it, the loop watches fileno() for reading and calls
    proceed() when it is readable or time_left() seconds have passed, until proceed()
    returns the Answer.

    A broker belongs to the process that started it. A child process made by fork holds a
    copy it must not use for exchanges; closing that copy, or letting it go as the child
    exits, only releases the child's descriptors and leaves the broker running for its
    starter."""

    def __init__(self, path: Union[str, bytes, os.PathLike, None] = None) -> None:
        self._unset()
        reason = ctypes.c_int(Reason.OK)
        encoded = None if path is None else os.fsencode(path)
        handle = library.ostrel_start(encoded, ctypes.byref(reason))
        if not handle:
            if reason.value == Reason.NO_BROKER:
                raise NoBrokerError.from_failure(library.ostrel_start_failure())
            raise error_for(reason.value, None if path is None else os.fsdecode(encoded))
        self._handle = handle

    def _unset(self) -> None:
        self._handle = None
        self._starter = os.getpid()
        # Held only for a check and an update, never across a wait: a KeyboardInterrupt
        # cannot leave it taken.
        self._lock = threading.Lock()
        self._call: Optional[_Call] = None

    @classmethod
    def _on_handle(cls, handle: int) -> "Broker":
        """A Broker on a handle the kit has already made (ostrel_connect's)."""
        broker = cls.__new__(cls)
        broker._unset()
        broker._handle = handle
        return broker

    def __enter__(self) -> "Broker":
        return self

    def __exit__(self, *unused) -> None:
        self.close()

    async def __aenter__(self) -> "Broker":
        return self

    async def __aexit__(self, *unused) -> None:
        await self.aclose()

    def __del__(self) -> None:
        handle = getattr(self, "_handle", None)
        if handle is None:
            return
        self._handle = None
        if os.getpid() != getattr(self, "_starter", None):
            library.ostrel_end(handle)  # a forked copy: released at once
            return
        warnings.warn(f"unclosed {self!r}", ResourceWarning, source=self)
        # The broker exits once its socket is closed; its reaping is left to a thread of
        # its own, so that no finalizer waits for it.
        try:
            threading.Thread(target=library.ostrel_end, args=(handle,), daemon=True).start()
        except RuntimeError:
            pass  # the interpreter is ending: its own exit closes the socket

    def __repr__(self) -> str:
        state = "closed" if self._handle is None else "running"
        return f"<ostrel.Broker {state}>"

    def fileno(self) -> int:
        """The descriptor a loop watches for reading while an exchange runs
        (ostrel_descriptor): the same for the broker's whole life."""
        handle = self._handle
        if handle is None:
            raise error_for(Reason.BAD_ARGUMENT, "the broker is closed")
        return library.ostrel_descriptor(handle)

    def close(self) -> Optional[int]:
        """Ends the broker (ostrel_end): it kills any relay and exits. Returns its wait
        status, -1 when it could not be reaped, None when it was already closed. An
        exchange left behind (its task cancelled, its loop gone) is cancelled and run to its
        end first; one that another thread still runs is an error. In a process other than
        the one that started the broker it only releases this process's copy and returns -1
        (or None) at once."""
        if os.getpid() != self._starter:
            # A fork copied the lock and the exchange as they stood: they say nothing here.
            handle, self._handle, self._call = self._handle, None, None
            return None if handle is None else library.ostrel_end(handle)
        with self._lock:
            call = self._call
            if call is not None and not call.abandoned() and call.driver != "loop":
                raise RuntimeError("an exchange still runs on this broker")
        self._settled()
        with self._lock:
            handle, self._handle = self._handle, None
        return None if handle is None else library.ostrel_end(handle)

    async def aclose(self) -> Optional[int]:
        """close() without holding the loop: the broker's end is awaited in a thread."""
        return await asyncio.get_running_loop().run_in_executor(None, self.close)

    def cancel(self) -> None:
        """Ends the exchange running on this broker (ostrel_cancel): it kills the relay and
        raises Cancelled. Never waits; from any thread."""
        with self._lock:
            if self._handle is not None:
                library.ostrel_cancel(self._handle)

    def _settled(self) -> None:
        """Runs an exchange that nothing drives any more to its end: cancelled, then proceeded
        until the kit says it is over, which its promise bounds to a second or so."""
        call = self._call
        handle = self._handle
        if call is None or handle is None:
            return
        if library.ostrel_time_left(handle) >= 0:
            library.ostrel_cancel(handle)
            exit_status = ctypes.c_int(-1)
            while library.ostrel_proceed(handle, ctypes.byref(exit_status)) == Reason.IN_PROGRESS:
                select.select([library.ostrel_descriptor(handle)], [], [],
                              max(library.ostrel_time_left(handle), 0) / 1000)
        with self._lock:
            if self._call is call:
                self._call = None

    def _claimed(self, request: Request, timeout: Timeout, driver: str) -> tuple:
        """The handle and a new call, once this broker is open and no exchange runs on it; an
        exchange left behind is run to its end first."""
        record = _request_record(request)
        call = _Call(record, timeout, driver)
        with self._lock:
            if self._handle is None:
                raise error_for(Reason.BAD_ARGUMENT, "the broker is closed")
            previous = self._call
            if previous is not None and not previous.abandoned():
                raise error_for(Reason.BUSY, "an exchange already runs on this broker")
        if previous is not None:
            self._settled()
        with self._lock:
            if self._call is not None:
                raise error_for(Reason.BUSY, "an exchange already runs on this broker")
            self._call = call
        return self._handle, call

    def _over(self, call: _Call, reason: int, exit_status: int) -> Answer:
        with self._lock:
            if self._call is call:
                self._call = None
        return call.answered(reason, exit_status)

    def exchange(self, request: Request, timeout: Timeout) -> Answer:
        """One whole exchange (ostrel_exchange): `request` is the request record, `timeout`
        in seconds bounds the whole call (it returns at most one second later, whatever the
        broker and the relay do); None is the longest the kit allows. Returns an Answer;
        raises Error on a failure of the kit."""
        handle, call = self._claimed(request, timeout, "blocking")
        exit_status = ctypes.c_int(-1)
        reason = library.ostrel_exchange(
            handle, call.request, call.length, call.timeout_ms, ctypes.byref(call.answer),
            ctypes.byref(call.status_line), ctypes.byref(exit_status))
        return self._over(call, reason, exit_status.value)

    def begin(self, request: Request, timeout: Timeout) -> None:
        """Starts an exchange for a loop of the host's own (ostrel_begin); drive it with
        proceed(). Raises Error when it could not start."""
        handle, call = self._claimed(request, timeout, "loop")
        reason = library.ostrel_begin(handle, call.request, call.length, call.timeout_ms,
                                      ctypes.byref(call.answer), ctypes.byref(call.status_line))
        if reason != Reason.OK:
            self._over(call, reason, -1)

    def proceed(self) -> Optional[Answer]:
        """Does whatever is ready without blocking (ostrel_proceed): None while the exchange
        runs, its Answer once it is over; raises Error as exchange() does."""
        call, handle = self._call, self._handle
        if call is None or handle is None:
            raise error_for(Reason.BAD_ARGUMENT, "no exchange runs on this broker")
        exit_status = ctypes.c_int(-1)
        reason = library.ostrel_proceed(handle, ctypes.byref(exit_status))
        if reason == Reason.IN_PROGRESS:
            return None
        return self._over(call, reason, exit_status.value)

    def time_left(self) -> Optional[float]:
        """Seconds until proceed() must be called even if fileno() has not turned readable
        (ostrel_time_left); None when no exchange runs."""
        handle = self._handle
        left = -1 if handle is None else library.ostrel_time_left(handle)
        return None if left < 0 else left / 1000

    def deadline_ms(self) -> Optional[int]:
        """The same deadline as a moment (ostrel_deadline_ms): milliseconds on the clock of
        time.monotonic(), for timers that take one; None when no exchange runs."""
        handle = self._handle
        deadline = -1 if handle is None else library.ostrel_deadline_ms(handle)
        return None if deadline < 0 else deadline

    async def exchange_async(self, request: Request, timeout: Timeout) -> Answer:
        """exchange() on the running asyncio loop, driven by the kit's event-loop form
        without a thread. Cancelling the awaiting task cancels the exchange (the relay is
        killed) and waits for it to end, within the second the kill may take. An exchange
        that an exception (KeyboardInterrupt among them) leaves without its driver stays the
        broker's, buffers and all, and the next call on the broker runs it to its end."""
        loop = asyncio.get_running_loop()
        handle, call = self._claimed(request, timeout, "async")
        call.task = asyncio.current_task()
        descriptor = library.ostrel_descriptor(handle)
        ended = loop.create_future()
        timer = None

        def proceed() -> None:
            nonlocal timer
            if timer is not None:
                timer.cancel()
            if ended.done():
                return
            exit_status = ctypes.c_int(-1)
            reason = library.ostrel_proceed(handle, ctypes.byref(exit_status))
            if reason == Reason.IN_PROGRESS:
                timer = loop.call_later(max(library.ostrel_time_left(handle), 0) / 1000, proceed)
                return
            ended.set_result((reason, exit_status.value))

        reason = library.ostrel_begin(handle, call.request, call.length, call.timeout_ms,
                                      ctypes.byref(call.answer), ctypes.byref(call.status_line))
        if reason != Reason.OK:
            return self._over(call, reason, -1)
        loop.add_reader(descriptor, proceed)
        try:
            proceed()
            try:
                reason, exit_status = await asyncio.shield(ended)
            except asyncio.CancelledError:
                if not ended.done():
                    library.ostrel_cancel(handle)
                while not ended.done():
                    try:
                        await asyncio.shield(ended)
                    except asyncio.CancelledError:
                        pass
                raise
        finally:
            loop.remove_reader(descriptor)
            if timer is not None:
                timer.cancel()
        return self._over(call, reason, exit_status)


Broker.__module__ = "ostrel"

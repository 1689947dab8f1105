"""Why a call of the host kit failed: ostrel_reason, and one exception class per reason."""

import enum
import os

from ._kit import reason_text


class Reason(enum.IntEnum):
    """ostrel_reason. New values are only ever added at the end."""

    OK = 0
    OUT_OF_MEMORY = 1
    BAD_ARGUMENT = 2
    NO_BROKER = 3
    BROKER_GONE = 4
    NO_REPLY = 5
    RECEIVE_FAILED = 6
    TRUNCATED_CONTROL = 7
    MALFORMED_REPLY = 8
    REFUSED = 9
    TIMED_OUT = 10
    TOO_MUCH_OUTPUT = 11
    WAIT_FAILED = 12
    NO_EXIT_STATUS = 13
    OUT_OF_STEP = 14
    BAD_DESCRIPTOR = 15
    CANCELLED = 16
    IN_PROGRESS = 17
    NO_SERVICE = 18
    SERVICE_REFUSED = 19
    SERVICE_DENIED = 20
    NO_DESCRIPTORS = 21
    BUSY = 22

    @property
    def text(self):
        """The kit's sentence for this reason (ostrel_reason_text)."""
        return reason_text(self)


class Error(Exception):
    """A failure of the host kit. `reason` is a Reason (a plain int for one this package
    does not know), `text` the kit's sentence for it, `detail` what this package adds."""

    def __init__(self, reason, detail=None):
        try:
            self.reason = Reason(reason)
        except ValueError:
            self.reason = int(reason)
        self.text = reason_text(reason)
        self.detail = detail
        super().__init__(self.text if detail is None else f"{self.text}: {detail}")

    def __reduce__(self):
        # Made again from the reason and the detail, not from the message.
        return (type(self), (int(self.reason), self.detail))


class OutOfMemoryError(Error, MemoryError):
    pass


class BadArgumentError(Error, ValueError):
    pass


class NoBrokerError(Error, OSError):
    """No broker could be started. `tried` lists each path tried, in order, with the
    system's reason (ostrel_start_failure); `errno` and `strerror` are the last one's, and
    `filename` its path."""

    def __init__(self, reason=Reason.NO_BROKER, detail=None, tried=()):
        Error.__init__(self, reason, detail)
        self.tried = list(tried)
        if self.tried:
            self.filename, self.strerror = self.tried[-1]
            self.errno = _ERRNO_OF_TEXT.get(self.strerror)

    def __reduce__(self):
        return (type(self), (self.reason, self.detail, self.tried))

    @classmethod
    def from_failure(cls, text):
        """From ostrel_start_failure's "PATH: REASON; PATH: REASON"."""
        decoded = (text or b"").decode("utf-8", "backslashreplace")
        tried = [tuple(part.rsplit(": ", 1)) for part in decoded.split("; ") if ": " in part]
        return cls(Reason.NO_BROKER, decoded or None, tried)


_ERRNO_OF_TEXT = {os.strerror(number): number for number in range(1, 134)}


class BrokerGoneError(Error):
    pass


class NoReplyError(Error):
    pass


class ReceiveFailedError(Error):
    pass


class TruncatedControlError(Error):
    pass


class MalformedReplyError(Error):
    pass


class RefusedError(Error):
    pass


class TimedOutError(Error, TimeoutError):
    pass


class TooMuchOutputError(Error):
    pass


class WaitFailedError(Error):
    pass


class NoExitStatusError(Error):
    pass


class OutOfStepError(Error):
    pass


class BadDescriptorError(Error):
    pass


class NoDescriptorsError(Error):
    """The host (this process) had no descriptor to spare: its own shortage, not the
    broker's."""


class BusyError(Error):
    """An exchange already runs on this broker: one at a time on each."""


class Cancelled(Error):
    """broker.cancel() ended the exchange; the relay was killed. (A cancelled asyncio task
    raises asyncio.CancelledError as usual.)"""


class NoServiceError(Error, FileNotFoundError):
    pass


class ServiceRefusedError(Error, ConnectionRefusedError):
    pass


class ServiceDeniedError(Error, PermissionError):
    pass


_CLASSES = {
    Reason.OUT_OF_MEMORY: OutOfMemoryError,
    Reason.BAD_ARGUMENT: BadArgumentError,
    Reason.NO_BROKER: NoBrokerError,
    Reason.BROKER_GONE: BrokerGoneError,
    Reason.NO_REPLY: NoReplyError,
    Reason.RECEIVE_FAILED: ReceiveFailedError,
    Reason.TRUNCATED_CONTROL: TruncatedControlError,
    Reason.MALFORMED_REPLY: MalformedReplyError,
    Reason.REFUSED: RefusedError,
    Reason.TIMED_OUT: TimedOutError,
    Reason.TOO_MUCH_OUTPUT: TooMuchOutputError,
    Reason.WAIT_FAILED: WaitFailedError,
    Reason.NO_EXIT_STATUS: NoExitStatusError,
    Reason.OUT_OF_STEP: OutOfStepError,
    Reason.BAD_DESCRIPTOR: BadDescriptorError,
    Reason.CANCELLED: Cancelled,
    Reason.NO_SERVICE: NoServiceError,
    Reason.SERVICE_REFUSED: ServiceRefusedError,
    Reason.SERVICE_DENIED: ServiceDeniedError,
    Reason.NO_DESCRIPTORS: NoDescriptorsError,
    Reason.BUSY: BusyError,
}


def error_for(reason, detail=None):
    """The exception for a failed call's reason."""
    return _CLASSES.get(reason, Error)(reason, detail)


# Public under the package's own name, as pickle and tracebacks show them.
for _public in (Reason, Error, *_CLASSES.values()):
    _public.__module__ = "ostrel"

"""ostrel for hosts written in Python: one confined HTTPS exchange through the launch broker.

    import ostrel

    with ostrel.Broker() as broker:                      # the installed broker, or
                                                         # ostrel.connect(): the service's
        answer = broker.exchange(request, timeout=60)    # or: await broker.exchange_async(...)
    if answer.exit_status == ostrel.RELAY_ANSWERED:
        use(answer.body)                                 # the 409-byte answer record

A layer over the host kit's C interface (libostrel-host.so.0, <ostrel/host.h>), whose bounds
and reasons hold here; failures of the kit raise ostrel.Error. OSTREL_HOST_LIBRARY in the
environment names another copy of the library, such as a build tree's.
"""

from ._broker import Answer, Broker
from ._connect import connect
from ._kit import version
from ._reasons import (BadArgumentError, BadDescriptorError, BrokerGoneError, BusyError,
                       Cancelled, Error, MalformedReplyError, NoBrokerError, NoDescriptorsError,
                       NoExitStatusError, NoReplyError, NoServiceError, OutOfMemoryError,
                       OutOfStepError, Reason, ReceiveFailedError, RefusedError,
                       ServiceDeniedError, ServiceRefusedError, TimedOutError, TooMuchOutputError,
                       TruncatedControlError, WaitFailedError)
from ._records import (ANSWER_SIZE, LONG_REQUEST_KINDS, LONG_REQUEST_SIZE, RELAY_ANSWERED,
                       RELAY_REFUSED, RELAY_UNAVAILABLE, REQUEST_LEAD, SHORT_REQUEST_KINDS,
                       SHORT_REQUEST_SIZE, VERSION_MAJOR, VERSION_MINOR, VERSION_PATCH)

__all__ = [
    "ANSWER_SIZE", "Answer", "BadArgumentError", "BadDescriptorError", "Broker",
    "BrokerGoneError", "BusyError", "Cancelled", "Error", "LONG_REQUEST_KINDS",
    "LONG_REQUEST_SIZE",
    "MalformedReplyError", "NoBrokerError", "NoDescriptorsError", "NoExitStatusError",
    "NoReplyError", "NoServiceError", "OutOfMemoryError", "OutOfStepError", "RELAY_ANSWERED",
    "RELAY_REFUSED",
    "RELAY_UNAVAILABLE", "REQUEST_LEAD", "Reason", "ReceiveFailedError", "RefusedError",
    "SHORT_REQUEST_KINDS", "SHORT_REQUEST_SIZE", "ServiceDeniedError", "ServiceRefusedError",
    "TimedOutError", "TooMuchOutputError",
    "TruncatedControlError", "VERSION_MAJOR", "VERSION_MINOR", "VERSION_PATCH",
    "WaitFailedError", "__version__", "connect", "version",
]

# The package's own version, which is the header's it is written for; `version` is the
# loaded library's.
__version__ = f"{VERSION_MAJOR}.{VERSION_MINOR}.{VERSION_PATCH}"

"""The broker the system runs as a service, for hosts the system denies network."""

import ctypes
import os

from ._broker import Broker
from ._kit import library
from ._reasons import Reason, error_for


def connect(path=None):
    """A Broker on the system's broker service (ostrel_connect): the ostrel-starter.socket
    unit at `path`, or at the installed service's socket (/run/ostrel/starter.sock) when
    None. Used as one from Broker(): both forms of exchange, cancel(), and close(), which
    closes the connection at once and returns -1. Raises NoServiceError (no socket there),
    ServiceRefusedError (not running, or as many connections open as it takes),
    ServiceDeniedError (this user may not connect), or another Error; `detail` names the
    path and the system's reason."""
    reason = ctypes.c_int(Reason.OK)
    encoded = None if path is None else os.fsencode(path)
    handle = library.ostrel_connect(encoded, ctypes.byref(reason))
    if not handle:
        detail = library.ostrel_start_failure().decode("utf-8", "replace")
        raise error_for(reason.value, detail)
    return Broker._on_handle(handle)

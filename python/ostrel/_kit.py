"""The host kit's C interface (libostrel-host.so.0, <ostrel/host.h>) through ctypes."""

import ctypes
import os
import sys

SONAME = "libostrel-host.so.0"
# A build tree's library in place of the installed one (the tests use it).
LIBRARY_VARIABLE = "OSTREL_HOST_LIBRARY"


class Buffer(ctypes.Structure):
    """ostrel_buffer: where an exchange puts one of the relay's outputs."""

    _fields_ = [("bytes", ctypes.c_void_p),
                ("capacity", ctypes.c_size_t),
                ("length", ctypes.c_size_t)]


def _library_path():
    # python3 -E ignores the environment: then only the installed library is loaded.
    if not sys.flags.ignore_environment:
        chosen = os.environ.get(LIBRARY_VARIABLE)
        if chosen:
            return chosen
    return SONAME


def _loaded():
    path = _library_path()
    try:
        library = ctypes.CDLL(path)
    except OSError as error:
        raise ImportError(f"ostrel: cannot load the host kit {path}: {error}") from error
    try:
        _declared(library)
    except AttributeError as error:
        raise ImportError(f"ostrel: {path} is not the host kit this package needs: "
                          f"{error}") from error
    return library


def _declared(library):
    handle = ctypes.c_void_p
    reason = ctypes.c_int
    buffer = ctypes.POINTER(Buffer)
    status = ctypes.POINTER(ctypes.c_int)
    prototypes = {
        "ostrel_version": (ctypes.c_char_p, []),
        "ostrel_reason_text": (ctypes.c_char_p, [reason]),
        "ostrel_start": (handle, [ctypes.c_char_p, ctypes.POINTER(reason)]),
        "ostrel_connect": (handle, [ctypes.c_char_p, ctypes.POINTER(reason)]),
        "ostrel_start_failure": (ctypes.c_char_p, []),
        "ostrel_exchange": (reason, [handle, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int,
                                     buffer, buffer, status]),
        "ostrel_begin": (reason, [handle, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int,
                                  buffer, buffer]),
        "ostrel_descriptor": (ctypes.c_int, [handle]),
        "ostrel_time_left": (ctypes.c_int, [handle]),
        "ostrel_deadline_ms": (ctypes.c_int64, [handle]),
        "ostrel_proceed": (reason, [handle, status]),
        "ostrel_cancel": (reason, [handle]),
        "ostrel_end": (ctypes.c_int, [handle]),
    }
    for name, (result, arguments) in prototypes.items():
        function = getattr(library, name)
        function.restype = result
        function.argtypes = arguments


library = _loaded()
version = library.ostrel_version().decode("ascii")


def reason_text(reason):
    """ostrel_reason_text: one sentence for any reason, known to this package or not."""
    return library.ostrel_reason_text(reason).decode("utf-8", "replace")

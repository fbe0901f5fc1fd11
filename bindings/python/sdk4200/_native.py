"""Finding and loading the sdk4200 C library, and the prototypes of its functions."""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import struct
import sys
from pathlib import Path
from typing import Any, Callable, List, Optional

from .errors import LibraryNotFound

_WINDOWS = os.name == "nt"


def _library_names() -> List[str]:
    if _WINDOWS:
        return ["sdk4200.dll"]
    if sys.platform == "darwin":
        return ["libsdk4200.2.dylib", "libsdk4200.dylib"]
    return ["libsdk4200.so.2", "libsdk4200.so"]


def candidates() -> List[str]:
    """Where the library is looked for, in order: SDK4200_LIB, next to this
    package (a platform wheel carries it there), then the system's loader."""
    found: List[str] = []
    env = os.environ.get("SDK4200_LIB")
    if env:
        found.append(env)
    here = Path(__file__).resolve().parent
    found += [str(here / name) for name in _library_names() if (here / name).exists()]
    system = ctypes.util.find_library("sdk4200")
    found += _library_names() + ([system] if system else [])
    return found


# -- sdk4200.h ----------------------------------------------------------------

INTERFACE_MAJOR = 2
INTERFACE_MINOR = 0

FORM_JSON = 1
FORM_XML = 2

# Results.
OK = 0
E_LINK_DOWN = -3
E_CONNECTED = -4
E_ADDRESS = -5
E_GIVEN_UP = -8

# Event kinds.
EVENT_LINK_UP = 1
EVENT_LINK_DOWN = 2
EVENT_CONNECT_FAILED = 3
EVENT_ALARM = 4
EVENT_MACHINE_STATUS = 5
EVENT_DICTIONARY_ENTRY = 6
EVENT_ANSWER = 7
EVENT_REFUSAL = 8


class EventStruct(ctypes.Structure):
    """sdk4200_event; ctypes lays it out as the platform's C compiler does."""

    _fields_ = [
        ("kind", ctypes.c_int32),
        ("form", ctypes.c_int32),
        ("request_id", ctypes.c_int64),
        ("reason", ctypes.c_void_p),
        ("text", ctypes.c_void_p),
        ("text_length", ctypes.c_int32),
        ("text_utf8_length", ctypes.c_int32),
        ("text_utf8", ctypes.c_void_p),
    ]


# The event's fields in one unpack: native sizes and alignment, which are
# the C compiler's on every platform the package runs on.
EVENT_FORMAT = "@iiqPPiiP"

# The log callback is __cdecl everywhere.
LogCallback = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_int, ctypes.c_char_p)
EventCallback = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.POINTER(EventStruct))


class OptionsStruct(ctypes.Structure):
    """sdk4200_options."""

    _fields_ = [
        ("size", ctypes.c_uint32),
        ("auto_reconnect", ctypes.c_int32),
        ("form", ctypes.c_int32),
        ("name", ctypes.c_char_p),
        ("log_dir", ctypes.c_char_p),
        ("log_fn", LogCallback),
        ("log_context", ctypes.c_void_p),
        ("on_event", EventCallback),
        ("event_context", ctypes.c_void_p),
        ("queue_limit", ctypes.c_uint32),
    ]


_C = ctypes.c_void_p  # sdk4200_client*
_I32 = ctypes.c_int32
_I64 = ctypes.c_int64
_INSTANCE_PROTOTYPES = {
    "version": ([], _I32),
    "strerror": ([_I32], ctypes.c_char_p),
    "options_init": ([ctypes.POINTER(OptionsStruct)], None),
    "open": ([ctypes.POINTER(OptionsStruct), ctypes.POINTER(_C)], _I32),
    "close": ([_C], _I32),
    "connect": ([_C, ctypes.c_char_p, _I32, _I32], _I32),
    "disconnect": ([_C], _I32),
    "operate_place": ([_C, _I32, _I32, _I32], _I64),
    "operate_remove": ([_C, _I32, _I32, _I32], _I64),
    "operate_bypass": ([_C, _I32, _I32, _I32], _I64),
    "operate_place_gx204": ([_C, _I32, _I32, _I32], _I64),
    "operate_bypass_gx204": ([_C, _I32, _I32, _I32, _I32], _I64),
    "get_machine_list": ([_C], _I64),
    "get_machine_areainfo": ([_C, _I32], _I64),
    "set_form": ([_C, _I32], _I32),
    "query_dictionary": ([_C], _I64),
    "next_events": ([_C, ctypes.POINTER(EventStruct), _I32, _I32], _I32),
    "wake": ([_C], _I32),
}


class InstanceLibrary:
    """The instance library (sdk4200.h): one attribute per function,
    without its sdk4200_ prefix."""

    def __init__(self, path: str, handle: ctypes.CDLL) -> None:
        self.path = path
        for name, (argtypes, restype) in _INSTANCE_PROTOTYPES.items():
            function = getattr(handle, "sdk4200_" + name)
            function.argtypes = argtypes
            function.restype = restype
            setattr(self, name, function)
        self._handle = handle
        version = self.version()
        major, minor = version >> 16, (version >> 8) & 0xFF
        if major != INTERFACE_MAJOR or minor < INTERFACE_MINOR:
            raise LibraryNotFound(
                "%s has the instance interface %d.%d; this package needs %d.%d or a later %d.x"
                % (path, major, minor, INTERFACE_MAJOR, INTERFACE_MINOR, INTERFACE_MAJOR)
            )

    def error_text(self, result: int) -> str:
        return (self.strerror(result) or b"").decode("ascii", errors="replace")

    # The functions, for type checkers; set in __init__.
    version: Callable[[], int]
    strerror: Callable[[int], Optional[bytes]]
    options_init: Callable[[Any], None]
    open: Callable[[Any, Any], int]
    close: Callable[[Any], int]
    connect: Callable[[Any, bytes, int, int], int]
    disconnect: Callable[[Any], int]
    operate_place: Callable[[Any, int, int, int], int]
    operate_remove: Callable[[Any, int, int, int], int]
    operate_bypass: Callable[[Any, int, int, int], int]
    operate_place_gx204: Callable[[Any, int, int, int], int]
    operate_bypass_gx204: Callable[[Any, int, int, int, int], int]
    get_machine_list: Callable[[Any], int]
    get_machine_areainfo: Callable[[Any, int], int]
    set_form: Callable[[Any, int], int]
    query_dictionary: Callable[[Any], int]
    next_events: Callable[[Any, Any, int, int], int]
    wake: Callable[[Any], int]


_loaded: Optional[InstanceLibrary] = None


def load(path: Optional[str] = None) -> InstanceLibrary:
    """The library, loaded once per process (the first path that loads wins)."""
    global _loaded
    if _loaded is not None:
        return _loaded
    if _WINDOWS and struct.calcsize("P") != 4:
        raise LibraryNotFound(
            "the SDK's DLLs are 32-bit and cannot load into this 64-bit Python; "
            "use a 32-bit (x86) Python on Windows"
        )
    tried = [path] if path else candidates()
    reasons = []
    for candidate in tried:
        try:
            handle = ctypes.CDLL(candidate)
        except OSError as error:
            reasons.append("%s: %s" % (candidate, error))
            continue
        if not hasattr(handle, "sdk4200_version"):
            reasons.append(
                "%s: not the sdk4200 library (libsdk4200.so.2, sdk4200.dll); the older SDK4200Client "
                "library serves one connection per process and is no longer driven by this package" % candidate
            )
            continue
        _loaded = InstanceLibrary(candidate, handle)
        return _loaded
    raise LibraryNotFound(
        "cannot load the sdk4200 library (set SDK4200_LIB to its path); tried:\n  " + "\n  ".join(reasons)
    )

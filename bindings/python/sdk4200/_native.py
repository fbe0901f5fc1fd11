"""Finding and loading the C library, and the prototypes of its exports."""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import struct
import sys
from pathlib import Path
from typing import Callable, List, Optional

from .errors import LibraryNotFound

# Results of the exports (the header's SDK4200_* values).
DONE = 1
REFUSED = 0
OPERATE_SENT = 1516
LINK_DOWN = -1

EXPORT_JSON = 1
EXPORT_XML = 2

_WINDOWS = os.name == "nt"
_PREFIX = "vexa_pax4200_client_"

# The callback is stdcall on 32-bit Windows and plain C elsewhere. The text
# arrives as a bare address: an answer may hold NUL bytes, which c_char_p
# would cut at.
_CALLBACK_TYPE = ctypes.WINFUNCTYPE if _WINDOWS else ctypes.CFUNCTYPE  # type: ignore[attr-defined]
MessageCallback = _CALLBACK_TYPE(None, ctypes.c_void_p, ctypes.c_int)

_INT = ctypes.c_int
_PROTOTYPES = {
    "init": [MessageCallback, _INT],
    "uninit": [],
    "connect": [ctypes.c_char_p, _INT, _INT],
    "disconnect": [],
    "operate_place": [_INT, _INT, _INT],
    "operate_remove": [_INT, _INT, _INT],
    "operate_bypass": [_INT, _INT, _INT],
    "operate_place_gx204": [_INT, _INT, _INT],
    "operate_bypass_gx204": [_INT, _INT, _INT, _INT],
    "get_machinelist": [],
    "get_machine_areainfo": [_INT],
    "set_export_type": [_INT],
    "query_cidinfo": [],
}


def _library_names() -> List[str]:
    if _WINDOWS:
        return ["SDK4200Client.dll"]
    if sys.platform == "darwin":
        return ["libSDK4200Client.dylib"]
    return ["libSDK4200Client.so.1", "libSDK4200Client.so"]


def candidates() -> List[str]:
    """Where the library is looked for, in order: SDK4200_LIB, next to this
    package (a platform wheel carries it there), then the system's loader."""
    found: List[str] = []
    env = os.environ.get("SDK4200_LIB")
    if env:
        found.append(env)
    here = Path(__file__).resolve().parent
    found += [str(here / name) for name in _library_names() if (here / name).exists()]
    system = ctypes.util.find_library("SDK4200Client")
    found += _library_names() + ([system] if system else [])
    return found


class Library:
    """The loaded library: one attribute per export, without its prefix."""

    def __init__(self, path: str, handle: ctypes.CDLL) -> None:
        self.path = path
        for name, argtypes in _PROTOTYPES.items():
            function = getattr(handle, _PREFIX + name)
            function.argtypes = argtypes
            function.restype = ctypes.c_int
            setattr(self, name, function)
        self._handle = handle

    # The exports, for type checkers; set in __init__.
    init: Callable[..., int]
    uninit: Callable[[], int]
    connect: Callable[[bytes, int, int], int]
    disconnect: Callable[[], int]
    operate_place: Callable[[int, int, int], int]
    operate_remove: Callable[[int, int, int], int]
    operate_bypass: Callable[[int, int, int], int]
    operate_place_gx204: Callable[[int, int, int], int]
    operate_bypass_gx204: Callable[[int, int, int, int], int]
    get_machinelist: Callable[[], int]
    get_machine_areainfo: Callable[[int], int]
    set_export_type: Callable[[int], int]
    query_cidinfo: Callable[[], int]


_loaded: Optional[Library] = None


def load(path: Optional[str] = None) -> Library:
    """The library, loaded once per process (the first path that loads wins)."""
    global _loaded
    if _loaded is not None:
        return _loaded
    if _WINDOWS and struct.calcsize("P") != 4:
        raise LibraryNotFound(
            "SDK4200Client.dll is a 32-bit DLL and cannot load into this 64-bit Python; "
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
        _loaded = Library(candidate, handle)
        return _loaded
    raise LibraryNotFound(
        "cannot load the SDK4200Client library (set SDK4200_LIB to its path); tried:\n  "
        + "\n  ".join(reasons)
    )

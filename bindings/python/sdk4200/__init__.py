"""The alarm management platform's news as Python objects.

    from sdk4200 import Client, Alarm

    with Client() as client:
        client.connect("127.0.0.1", 4200)
        for event in client.events():
            if isinstance(event, Alarm):
                print(event.ip, event.cidcode, event.cidmemo)

The package drives the sdk4200 C library through ctypes; see
docs/python.md for where it finds the library, threads and memory.
"""

from .client import Client
from .errors import (
    ClientClosed,
    ClientInUse,
    ConnectError,
    LibraryNotFound,
    NotConnected,
    Refused,
    SdkError,
)
from .events import (
    Alarm,
    AreaInfo,
    CidInfo,
    ConnectFailed,
    Event,
    LinkDown,
    LinkUp,
    MachineList,
    MachineStatus,
    RawMessage,
    RequestRefused,
    decode,
)

__version__ = "1.0.0"

__all__ = [
    "Alarm",
    "AreaInfo",
    "CidInfo",
    "Client",
    "ClientClosed",
    "ClientInUse",
    "ConnectError",
    "ConnectFailed",
    "Event",
    "LibraryNotFound",
    "LinkDown",
    "LinkUp",
    "MachineList",
    "MachineStatus",
    "NotConnected",
    "RawMessage",
    "Refused",
    "RequestRefused",
    "SdkError",
    "decode",
]

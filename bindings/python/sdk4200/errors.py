"""The exceptions of the package: every failure of the library as a reason."""

from __future__ import annotations


class SdkError(Exception):
    """Base of every error this package raises."""


class LibraryNotFound(SdkError):
    """The C library cannot be found or loaded into this interpreter."""


class ClientInUse(SdkError):
    """No client can be opened here: the process is a fork of one that had a
    client open (the library's state here is the parent's). Several clients
    may be open at once in any other process."""


class ClientClosed(SdkError):
    """The client has been closed; make a new one."""


class NotConnected(SdkError):
    """The request needs the link to the platform, and it is down."""


class Refused(SdkError):
    """The library refused the call (a failed send, or a value it rejects)."""


class ConnectError(SdkError):
    """No link to the platform at host:port. reason says why, in the
    library's words ("connection refused", "timed out", "already
    connected", ...); result is the library's code (0 when none)."""

    def __init__(self, host: str, port: int, reason: str = "", result: int = 0) -> None:
        self.host = host
        self.port = port
        self.reason = reason or "refused, nothing answering in time, or already connected"
        self.result = result
        super().__init__("cannot connect to %s:%d: %s" % (host, port, self.reason))

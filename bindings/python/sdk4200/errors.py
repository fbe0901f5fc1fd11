"""The exceptions of the package: every failure of the library as a reason."""

from __future__ import annotations


class SdkError(Exception):
    """Base of every error this package raises."""


class LibraryNotFound(SdkError):
    """The C library cannot be found or loaded into this interpreter."""


class ClientInUse(SdkError):
    """The library serves one client per process, and one is open."""


class ClientClosed(SdkError):
    """The client has been closed; make a new one."""


class NotConnected(SdkError):
    """The request needs the link to the platform, and it is down."""


class Refused(SdkError):
    """The library refused the call (a failed send, or a value it rejects)."""


class ConnectError(SdkError):
    """No link to the platform at host:port: refused, nothing answering in
    time, or a link already up."""

    def __init__(self, host: str, port: int, reason: str = "") -> None:
        self.host = host
        self.port = port
        self.reason = reason or "refused, nothing answering in time, or already connected"
        super().__init__("cannot connect to %s:%d: %s" % (host, port, self.reason))

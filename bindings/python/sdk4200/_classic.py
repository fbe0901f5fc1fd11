"""The classic library (SDK4200Client.h): one connection per process, its
news through one callback as bare texts.

The callback runs on the library's threads (and on the caller's thread for
the connected message and the dictionary listing). It only copies the bytes
into the client's queue; decoding happens on the taker's side. A link
message is told from a platform answer with the same text by its thread
(see _make_sink): the texts alone cannot tell them apart.
"""

from __future__ import annotations

import ctypes
import socket
import threading
from typing import Any, Callable, Dict, List, Optional, Tuple

from . import _native
from .errors import ClientInUse, ConnectError, NotConnected, Refused
from .events import CidInfo, Event, RawMessage, decode

# Re-entrant: a signal handler may close a client while the main thread is
# inside a constructor or a close.
_lock = threading.RLock()
_active: Optional["ClassicBackend"] = None
# The callback objects of every client ever opened. A library thread still
# finishing a delivery when its close gave up waiting must find its code
# alive, so none is ever released.
_callbacks: List[Any] = []

# The library's own link messages in both forms, and whether each says up.
_CONNECTED = "已经连接管理平台".encode("gbk")
_DISCONNECTED = "已经断开管理平台".encode("gbk")
_XML_SYSTEM = b'<?xml version="1.0" encoding="utf-8"?><Response><message>system</message><status>%d</status><info>%s</info></Response>'
_LINK_TEXTS: Dict[bytes, bool] = {
    b'{"message":"system","status":1,"info":"' + _CONNECTED + b'"}': True,
    b'{"message":"system","status":0,"info":"' + _DISCONNECTED + b'"}': False,
    _XML_SYSTEM % (1, _CONNECTED): True,
    _XML_SYSTEM % (0, _DISCONNECTED): False,
}
_LINK_LENGTHS = frozenset(len(text) for text in _LINK_TEXTS)


class _AnswerText(bytes):
    """A platform answer whose text is that of a link message."""


# route's slots, shared by the sink and the backend.
_PUT, _LOST, _OUTPUT_THREAD, _FORM, _SET_FORM, _UP, _WAKE = range(7)


def _make_sink(route: List[Any], capture: List[Any]) -> Callable[[int, int], None]:
    """The library's callback. route[_PUT] is the queue's put until the
    close drops it: the callback object, kept for ever, then keeps nothing
    of the client alive. route[_LOST] counts the messages it could not take.

    A link message is told from a platform answer with the same text by
    its thread: the library reports a link's end on its receive thread, a
    supervisor or the closing host thread, and its start on the connecting
    thread, never on the thread that delivers the link's records and
    answers (route[_OUTPUT_THREAD], the last to deliver one since the link
    came up)."""
    string_at = ctypes.string_at
    get_ident = threading.get_ident
    link_texts = _LINK_TEXTS
    link_lengths = _LINK_LENGTHS
    # Local names: the sink runs once per message on the library's threads.
    PUT, OUTPUT_THREAD, FORM, SET_FORM, UP, WAKE = _PUT, _OUTPUT_THREAD, _FORM, _SET_FORM, _UP, _WAKE

    def sink(text: int, length: int) -> None:
        try:
            data = string_at(text, length)
            if capture[0] is not None and capture[0] == get_ident():
                capture[1].append(data)
                return
            put = route[PUT]
            if put is None:
                return
            up = link_texts.get(data) if length in link_lengths else None
            if up is None:
                route[OUTPUT_THREAD] = get_ident()
            elif route[OUTPUT_THREAD] == get_ident():
                data = _AnswerText(data)
            else:
                # A new link's thread may reuse an ended one's number.
                route[OUTPUT_THREAD] = None
                route[UP] = up
                if up:
                    # The library tells the platform the form only when it
                    # is set: every new link, whoever brought it up, is told.
                    route[SET_FORM](route[FORM])
            put(data)
            route[WAKE]()
        except BaseException:  # out of memory; nothing may unwind into the library
            try:
                route[_LOST] += 1
            except BaseException:
                pass

    return sink


def _ipv4(host: str, port: int) -> str:
    """host as the dotted IPv4 text the library takes; names are resolved."""
    try:
        if host.count(".") == 3:
            socket.inet_aton(host)
            return host
    except OSError:
        pass
    try:
        return str(socket.getaddrinfo(host, None, socket.AF_INET)[0][4][0])
    except (OSError, IndexError) as error:
        raise ConnectError(host, port, "no IPv4 address: %s" % error) from None


def event_of(item: Any) -> Event:
    """The event of a queued text."""
    if type(item) is _AnswerText:
        return RawMessage(item.decode("gbk", errors="replace"))
    return decode(item)


class ClassicBackend:
    """The client's side of the classic library: the one per process."""

    event_of = staticmethod(event_of)

    def __init__(
        self, lib: _native.Library, put: Callable[[Any], None], wake: Callable[[], None], auto_reconnect: bool, form: int
    ) -> None:
        global _active
        self._lib = lib
        self.path = lib.path
        # [thread id, list]: the dictionary listing in progress on that thread.
        self._capture: List[Any] = [None, None]
        self._capture_lock = threading.Lock()
        self._route: List[Any] = [put, 0, None, form, lib.set_export_type, False, wake]
        callback = _native.MessageCallback(_make_sink(self._route, self._capture))
        with _lock:
            if _active is not None:
                raise ClientInUse(
                    "the SDK4200Client library serves one Client per process, and one is open; close it "
                    "first (the sdk4200 library serves several)"
                )
            if lib.init(callback, 1 if auto_reconnect else 0) != _native.DONE:
                raise ClientInUse(
                    "the library would not start: other code in this process has initialised it, "
                    "or it could not get its buffer or thread"
                )
            _callbacks.append(callback)
            _active = self
        if lib.set_export_type(form) != _native.DONE:
            self.close()
            raise Refused("the library refused the message form %d" % form)

    @property
    def connected(self) -> bool:
        return bool(self._route[_UP])

    @property
    def lost(self) -> int:
        return int(self._route[_LOST])

    def close(self) -> None:
        global _active
        # uninit closes the link without a word: closing it first gives
        # the takers the LinkDown that ends every LinkUp.
        self._lib.disconnect()
        self._lib.uninit()
        # Nothing is delivered once uninit has returned; the callback, kept
        # for ever, keeps nothing of the client.
        self._route[_PUT] = self._route[_WAKE] = None
        self._route[_UP] = False
        with _lock:
            if _active is self:
                _active = None

    def forget_in_child(self) -> None:
        global _lock, _active
        _lock = threading.RLock()
        _active = None
        self._route[_PUT] = self._route[_WAKE] = None
        self._route[_UP] = False
        self._capture_lock = threading.Lock()

    def connect_args(self, host: str, port: int, timeout: float) -> Tuple[bytes, int, int]:
        # Whole seconds, rounded up.
        seconds = min(max(-int(-timeout // 1), 0), 2**31 - 1)
        return _ipv4(host, port).encode("ascii"), port, seconds

    def connect(self, args: Tuple[bytes, int, int]) -> int:
        return self._lib.connect(*args)

    def connect_failure(self, result: int) -> Optional[Tuple[str, int]]:
        return None if result == _native.DONE else ("", result)

    def abort(self) -> None:
        self._lib.disconnect()

    def disconnect(self) -> bool:
        return self._lib.disconnect() == _native.DONE

    def request(self, name: str, *values: int) -> int:
        if name in ("machine_list", "area_info"):
            if name == "machine_list":
                result = self._lib.get_machinelist()
            else:
                result = self._lib.get_machine_areainfo(*values)
            if result != _native.DONE:
                raise Refused("the library refused the request")
            return 0
        result = getattr(self._lib, "operate_" + name)(*values)
        if result == _native.OPERATE_SENT:
            return 0
        if result == _native.LINK_DOWN:
            raise NotConnected("the link to the platform is down; nothing was sent")
        raise Refused("the request could not be sent (result %d)" % result)

    def set_form(self, code: int) -> bool:
        if self._lib.set_export_type(code) != _native.DONE:
            return False
        self._route[_FORM] = code
        return True

    def cid_dictionary(self) -> Optional[List[CidInfo]]:
        """The entries; None when the link is down."""
        with self._capture_lock:
            texts: List[bytes] = []
            self._capture[1] = texts
            self._capture[0] = threading.get_ident()
            try:
                result = self._lib.query_cidinfo()
            finally:
                self._capture[0] = None
                self._capture[1] = None
        if result != _native.DONE:
            return None
        entries = [decode(text) for text in texts]
        return [e for e in entries if isinstance(e, CidInfo)]

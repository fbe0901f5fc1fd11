"""The library side of a Client: an sdk4200_client of its own, its news
pulled as events.

A Python thread per client (the puller) takes the events from the library
in batches with sdk4200_next_events, which releases the interpreter while
it waits, and moves them into the Client's queue: the text of an alarm or a
machine status as a str, any other event as a tuple (kind, request id,
reason, text). The library names each event's kind, so a platform answer is
never read as a link change, whatever its text. No library thread ever
enters Python. Decoding and parsing happen on the taker's side.
"""

from __future__ import annotations

import ctypes
import logging
import struct
import threading
from collections import deque
from typing import Any, Callable, Deque, Dict, List, Optional, Tuple

from . import _native
from .errors import NotConnected, Refused, SdkError
from .events import CidInfo, ConnectFailed, Event, LinkDown, LinkUp, RawMessage, RequestRefused, decode_answer, decode_text

log = logging.getLogger("sdk4200")

# Events taken per call: a batch costs one call into the library.
BATCH = 256
# The longest the puller waits in the library at a time; a wake (kept by
# the library when no wait is under way) ends it sooner.
WAIT_MS = 1000
# How long a call that waits for the puller (a sync, a close) waits at most.
SYNC_S = 10.0

_STRING_KINDS = (_native.EVENT_ALARM, _native.EVENT_MACHINE_STATUS)


def _info(text: str, fallback: str = "") -> str:
    """The info of the library's "system" text."""
    event = decode_text(text)
    info = getattr(event, "info", None)
    return info if type(info) is str else (fallback or text)


def event_of(item: Any) -> Event:
    """The event of a queued item."""
    if type(item) is str:
        return decode_text(item)
    kind, request_id, reason, text = item
    if kind == _native.EVENT_ANSWER:
        return decode_answer(text, request_id)
    if kind == _native.EVENT_LINK_UP:
        return LinkUp(_info(text))
    if kind == _native.EVENT_LINK_DOWN:
        return LinkDown(_info(text), reason)
    if kind == _native.EVENT_CONNECT_FAILED:
        return ConnectFailed(reason)
    if kind == _native.EVENT_REFUSAL:
        return RequestRefused(_info(text), request_id)
    return RawMessage(text)


_REQUESTS = {
    "place": "operate_place",
    "remove": "operate_remove",
    "bypass": "operate_bypass",
    "place_gx204": "operate_place_gx204",
    "bypass_gx204": "operate_bypass_gx204",
    "machine_list": "get_machine_list",
    "area_info": "get_machine_areainfo",
}


class InstanceBackend:
    """One sdk4200_client and the thread that pulls its events."""

    def __init__(
        self,
        lib: _native.InstanceLibrary,
        put: Callable[[Any], None],
        wake: Callable[[], None],
        auto_reconnect: bool,
        form: int,
        name: Optional[str] = None,
    ) -> None:
        self._lib = lib
        self.path = lib.path
        self._put: Optional[Callable[[Any], None]] = put
        self._wake_takers = wake
        self._up = False
        self._lost = 0
        self._stop = False
        # Dictionary listings by request id, filled by the puller.
        self._entries: Dict[int, List[str]] = {}
        # Events set once a pull that began after they were queued has
        # emptied the library's queue.
        self._syncs: Deque[threading.Event] = deque()
        options = _native.OptionsStruct()
        lib.options_init(ctypes.byref(options))
        options.auto_reconnect = 1 if auto_reconnect else 0
        options.form = form
        self._name = name.encode("utf-8") if name else None
        options.name = self._name
        handle = ctypes.c_void_p()
        result = lib.open(ctypes.byref(options), ctypes.byref(handle))
        if result != _native.OK or not handle.value:
            raise Refused("the library would not open a client: %s" % lib.error_text(result))
        self._handle: Optional[ctypes.c_void_p] = handle
        self._puller = threading.Thread(target=self._pull, name="sdk4200 events", daemon=True)
        self._puller.start()

    @property
    def connected(self) -> bool:
        return self._up

    @property
    def lost(self) -> int:
        return self._lost

    # -- the puller ---------------------------------------------------------

    def _pull(self) -> None:
        try:
            self._pull_batches()
        except BaseException:  # a fault of the package's own: said, not hidden
            log.exception("the events thread failed; this client gets no more events")
            self._lost += 1

    def _pull_batches(self) -> None:
        lib = self._lib
        handle = self._handle
        events = (_native.EventStruct * BATCH)()
        stride = ctypes.sizeof(_native.EventStruct)
        view = memoryview((ctypes.c_char * (stride * BATCH)).from_buffer(events))
        unpack = struct.Struct(_native.EVENT_FORMAT).unpack_from
        string_at = ctypes.string_at
        next_events = lib.next_events
        syncs = self._syncs
        entries = self._entries
        waiting: List[threading.Event] = []
        while True:
            while syncs:
                waiting.append(syncs.popleft())
            count = next_events(handle, events, BATCH, 0 if waiting or self._stop else WAIT_MS)
            if count < 0:  # the library refuses: asking again would only spin
                raise Refused("the library's events could not be taken: %s" % lib.error_text(count))
            put = self._put
            for offset in range(0, count * stride, stride):
                kind, _, request_id, reason, _, _, length, text = unpack(view, offset)
                try:
                    data = string_at(text, length).decode("utf-8", errors="replace")
                    if put is None:
                        continue
                    if kind in _STRING_KINDS:
                        put(data)
                    elif kind == _native.EVENT_DICTIONARY_ENTRY:
                        entries.setdefault(request_id, []).append(data)
                    else:
                        why = string_at(reason).decode("ascii", errors="replace") if reason else ""
                        # The library tells every new link the form itself.
                        if kind == _native.EVENT_LINK_UP:
                            self._up = True
                        elif kind == _native.EVENT_LINK_DOWN:
                            self._up = False
                        put((kind, request_id, why, data))
                except BaseException:  # out of memory: counted, the puller goes on
                    self._lost += 1
            if count:
                self._wake_takers()
            if count < BATCH:
                # The library's queue was empty: everything queued before
                # this pull began has been moved.
                for done in waiting:
                    done.set()
                waiting = []
                if self._stop:
                    return

    def _sync(self) -> None:
        """Returns once everything the library queued before the call is in
        the Client's queue (or the puller has ended)."""
        done = threading.Event()
        self._syncs.append(done)
        if self._handle is not None:
            self._lib.wake(self._handle)
        if not self._puller.is_alive():
            return
        if not done.wait(SYNC_S):
            log.error("the library's events were not taken within %.0f s", SYNC_S)

    # -- life cycle -----------------------------------------------------------

    def close(self) -> None:
        handle = self._handle
        if handle is None:
            return
        # The LinkDown of an open link is queued and moved before the end.
        self._lib.disconnect(handle)
        self._stop = True
        self._lib.wake(handle)
        self._puller.join(SYNC_S)
        self._put = None
        self._up = False
        if self._puller.is_alive():
            # The puller is inside the library: freeing the client under it
            # would be worse than leaving it open.
            log.error("the events thread did not end; the library's client is left open")
            return
        self._handle = None
        self._lib.close(handle)

    def forget_in_child(self) -> None:
        # The library's client and threads are the parent's; the puller did
        # not survive the fork.
        self._handle = None
        self._put = None
        self._up = False
        self._syncs = deque()

    # -- connection -----------------------------------------------------------

    def connect_args(self, host: str, port: int, timeout: float) -> Tuple[bytes, int, int]:
        try:
            address = host.encode("idna")
        except (UnicodeError, AttributeError):
            raise ValueError("host must be an IPv4 address or a name, not %r" % (host,)) from None
        # Milliseconds, rounded up.
        milliseconds = min(max(-int(-timeout * 1000 // 1), 0), 2**31 - 1)
        return address, port, milliseconds

    def connect(self, args: Tuple[bytes, int, int]) -> int:
        handle = self._handle
        if handle is None:
            return _native.E_GIVEN_UP
        result = self._lib.connect(handle, *args)
        if result == _native.OK:
            # Its LinkUp is queued in the library: into the Client's queue
            # before connect returns, as the caller expects.
            self._sync()
        return result

    def connect_failure(self, result: int) -> Optional[Tuple[str, int]]:
        if result == _native.OK:
            return None
        return self._lib.error_text(result), result

    def abort(self) -> None:
        if self._handle is not None:
            self._lib.disconnect(self._handle)

    def disconnect(self) -> bool:
        if self._handle is None:
            return False
        if self._lib.disconnect(self._handle) != _native.OK:
            return False
        self._sync()
        return True

    # -- requests -------------------------------------------------------------

    def _checked(self, result: int) -> int:
        if result > 0:
            return result
        if result == _native.E_LINK_DOWN:
            raise NotConnected("the link to the platform is down; nothing was sent")
        raise Refused("the library refused the request: %s" % self._lib.error_text(result))

    def request(self, name: str, *values: int) -> int:
        if self._handle is None:
            raise SdkError("the client is closed")
        return self._checked(getattr(self._lib, _REQUESTS[name])(self._handle, *values))

    def set_form(self, code: int) -> bool:
        return self._handle is not None and self._lib.set_form(self._handle, code) == _native.OK

    def cid_dictionary(self) -> Optional[List[CidInfo]]:
        if self._handle is None:
            return None
        result = self._lib.query_dictionary(self._handle)
        if result == _native.E_LINK_DOWN:
            return None
        request_id = self._checked(result)
        # Its entries are queued in the library before it returns.
        self._sync()
        texts = self._entries.pop(request_id, [])
        entries = [decode_text(text) for text in texts]
        return [e for e in entries if isinstance(e, CidInfo)]

"""The client: the library's one connection, its requests and its events.

Threads. The library calls the sink below on its own threads (and on the
caller's thread for the connected message and the dictionary listing). The
sink only copies the bytes into an unbounded queue and, when an asyncio
consumer waits, schedules its wake-up; decoding and parsing happen on the
consumer's side. The library holds the platform back when its own buffer
is full; this queue never is, so a consumer that stops reading costs memory
(about 250 bytes per queued JSON alarm) and nothing is ever dropped.
"""

from __future__ import annotations

import asyncio
import atexit
import concurrent.futures
import ctypes
import logging
import math
import os
import socket
import threading
import time
from queue import Empty, SimpleQueue
from typing import Any, AsyncIterator, Callable, Dict, Iterator, List, Optional, Tuple, Type, TypeVar

from . import _native
from .errors import ClientClosed, ClientInUse, ConnectError, NotConnected, Refused
from .events import CidInfo, Event, RawMessage, decode

log = logging.getLogger("sdk4200")

E = TypeVar("E", bound=Event)

_FORMS = {"json": _native.EXPORT_JSON, "xml": _native.EXPORT_XML}

# Put into the queue once, after the close has returned; every consumer
# that takes it puts it back, so all of them end.
_CLOSED = object()

# Re-entrant: a signal handler may close a client while the main thread is
# inside a constructor or a close.
_registry_lock = threading.RLock()
_active: Optional["Client"] = None
# The callback objects of every client ever opened. A library thread still
# finishing a delivery when its close gave up waiting must find its code
# alive, so none is ever released.
_callbacks: List[Any] = []

# Set in a child forked while a client was open: the library's state there
# is a copy of the parent's, its link the parent's.
_inherited = False

_Waiter = Tuple[asyncio.AbstractEventLoop, "asyncio.Future[None]"]
ErrorCallback = Callable[[Event, Exception], None]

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


# route's slots, shared by the sink and the client.
_PUT, _LOST, _OUTPUT_THREAD, _FORM, _SET_FORM, _UP = range(6)


def _set_done(future: "asyncio.Future[None]") -> None:
    if not future.done():
        future.set_result(None)


def _wake(waiters: List[_Waiter], lock: threading.RLock) -> None:
    with lock:
        woken = waiters[:]
        del waiters[:]
    for loop, future in woken:
        try:
            loop.call_soon_threadsafe(_set_done, future)
        except RuntimeError:  # its loop has been closed
            pass


def _make_sink(
    route: List[Any], capture: List[Any], waiters: List[_Waiter], lock: threading.RLock
) -> Callable[[int, int], None]:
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
    PUT, OUTPUT_THREAD, FORM, SET_FORM, UP = _PUT, _OUTPUT_THREAD, _FORM, _SET_FORM, _UP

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
            if waiters:
                _wake(waiters, lock)
        except BaseException:  # out of memory; nothing may unwind into the library
            try:
                route[_LOST] += 1
            except BaseException:
                pass

    return sink


def _word(name: str, value: int) -> int:
    """An argument as the library's 32-bit int; no silent wrap-around."""
    if isinstance(value, bool):
        return int(value)
    if not isinstance(value, int):
        raise TypeError("%s must be an int, not %s" % (name, type(value).__name__))
    if not -(2**31) <= value < 2**31:
        raise ValueError("%s is out of the 32-bit range: %d" % (name, value))
    return value


def _form_code(form: str) -> int:
    try:
        return _FORMS[form.lower()]
    except (KeyError, AttributeError):
        raise ValueError("form must be 'json' or 'xml', not %r" % (form,)) from None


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


class Client:
    """The one client of this process.

    Requests raise NotConnected, Refused or ClientClosed instead of
    returning codes. Events come from events(), next_event(), aevents()
    (or async for over the client) or handlers added with on(); each event
    goes to one consumer.
    """

    def __init__(
        self,
        auto_reconnect: bool = False,
        form: str = "json",
        *,
        library: Optional[str] = None,
        on_error: Optional[ErrorCallback] = None,
        exit_drain: float = 2.0,
    ):
        """Starts the library (found as sdk4200._native.candidates() says,
        or at library). auto_reconnect: a lost or silent link is connected
        again to the last address. form: "json" or "xml", the form of the
        library's messages (the events are the same). on_error(event,
        error): called when a handler raises. exit_drain: how many seconds
        an interpreter that exits with this client open lets its takers
        work through the events still queued."""
        global _active
        code = _form_code(form)
        if not exit_drain >= 0:
            raise ValueError("exit_drain must be 0 or more seconds, not %r" % (exit_drain,))
        lib = _native.load(library)
        self._queue: SimpleQueue[Any] = SimpleQueue()
        self._closed = False
        self._close_lock = threading.RLock()
        self._waiters: List[_Waiter] = []
        self._waiters_lock = threading.RLock()
        # [thread id, list]: the dictionary listing in progress on that thread.
        self._capture: List[Any] = [None, None]
        self._capture_lock = threading.Lock()
        self._handlers: List[Tuple[Type[Event], Callable[[Any], None]]] = []
        self._on_error = on_error
        self._handler_errors = 0
        self._unreadable = 0
        self._exit_drain = float(exit_drain)
        self._left_at_exit = 0
        # Threads inside a taker now; the exit waits only while one is.
        self._takers = 0
        self._takers_lock = threading.Lock()
        self._form = form.lower()
        self._route: List[Any] = [self._queue.put, 0, None, code, lib.set_export_type, False]
        callback = _native.MessageCallback(_make_sink(self._route, self._capture, self._waiters, self._waiters_lock))
        with _registry_lock:
            if _active is not None:
                raise ClientInUse("a Client is already open in this process; close it first")
            if _inherited:
                raise ClientInUse(
                    "this process is a fork of one that had a Client open: the library's state here is the "
                    "parent's; make the client before forking in the process that uses it, or start "
                    "workers with the 'spawn' method"
                )
            if lib.init(callback, 1 if auto_reconnect else 0) != _native.DONE:
                raise ClientInUse(
                    "the library would not start: other code in this process has initialised it, "
                    "or it could not get its buffer or thread"
                )
            _callbacks.append(callback)
            _active = self
        self._lib = lib
        if lib.set_export_type(code) != _native.DONE:
            self.close()
            raise Refused("the library refused the message form %r" % form)

    # -- life cycle ---------------------------------------------------------

    def __enter__(self) -> "Client":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    async def __aenter__(self) -> "Client":
        return self

    async def __aexit__(self, *exc: object) -> None:
        self.close()

    @property
    def closed(self) -> bool:
        return self._closed

    @property
    def connected(self) -> bool:
        """True while the link is up, as far as the library has told (its
        LinkUp is queued, its LinkDown not yet)."""
        return not self._closed and bool(self._route[_UP])

    @property
    def lost(self) -> int:
        """Messages the package could not take from the library (a copy
        that failed for want of memory); 0 unless the process ran out."""
        return int(self._route[_LOST])

    @property
    def unreadable(self) -> int:
        """Messages taken as RawMessage: not JSON or XML, of no known kind,
        or with values of other types than the event's."""
        return self._unreadable

    @property
    def handler_errors(self) -> int:
        """Exceptions raised by handlers (each is logged, and passed to
        on_error when given)."""
        return self._handler_errors

    @property
    def left_at_exit(self) -> int:
        """Events the interpreter's exit left untaken after exit_drain."""
        return self._left_at_exit

    @property
    def library_path(self) -> str:
        return self._lib.path

    def close(self) -> None:
        """Closes the link (LinkDown is queued when it was up) and stops the
        library. Returns promptly from any thread, a handler or a signal
        handler; no message arrives after it returns. Events already queued
        can still be taken; then the iterators end and next_event() raises
        ClientClosed."""
        global _active
        with self._close_lock:
            if self._closed:
                return
            self._closed = True
            # uninit closes the link without a word: closing it first gives
            # the takers the LinkDown that ends every LinkUp.
            self._lib.disconnect()
            self._lib.uninit()
            # Nothing is delivered once uninit has returned.
            self._route[_PUT] = None
            self._route[_UP] = False
            with _registry_lock:
                if _active is self:
                    _active = None
            self._queue.put(_CLOSED)
            _wake(self._waiters, self._waiters_lock)

    def _forget_in_child(self) -> None:
        """In a forked child: closed without a call into the library, whose
        link and threads are the parent's. The parent's queued events stay
        the parent's to take."""
        self._closed = True
        self._route[_PUT] = None
        self._route[_UP] = False
        # Another thread of the parent may have held these at the fork.
        self._close_lock = threading.RLock()
        self._waiters_lock = threading.RLock()
        self._capture_lock = threading.Lock()
        self._takers_lock = threading.Lock()
        self._takers = 0
        self._waiters = []
        self._queue = SimpleQueue()
        self._queue.put(_CLOSED)

    def _drain_at_exit(self) -> None:
        """Lets takers work through the queue for exit_drain seconds at
        most, then drops what is left and says how much."""
        deadline = time.monotonic() + self._exit_drain
        # The end mark is the one item a drained queue holds.
        while self._takers > 0 and self._queue.qsize() > 1 and time.monotonic() < deadline:
            time.sleep(0.01)
        left = 0
        took_mark = False
        while True:
            try:
                item = self._queue.get_nowait()
            except Empty:
                break
            if item is _CLOSED:
                took_mark = True
            else:
                left += 1
        if took_mark:
            self._queue.put(_CLOSED)
        self._left_at_exit = left
        if left:
            log.warning("the interpreter's exit left %d events untaken after %.1f s", left, self._exit_drain)

    def _check_open(self) -> None:
        if self._closed:
            raise ClientClosed("the client is closed")

    # -- connection ---------------------------------------------------------

    def _connect_args(self, host: str, port: int, timeout: float) -> Tuple[bytes, int, int]:
        self._check_open()
        if not isinstance(port, int) or not 0 <= port <= 65535:
            raise ValueError("port must be 0..65535, not %r" % (port,))
        address = _ipv4(host, port)
        seconds = min(max(int(math.ceil(timeout)), 0), 2**31 - 1)
        return address.encode("ascii"), port, seconds

    def _start_connect(self, args: Tuple[bytes, int, int]) -> "concurrent.futures.Future[int]":
        """The library's connect on a thread of its own, so that the caller
        waits where a signal (Ctrl-C) or a cancellation can reach it."""
        outcome: "concurrent.futures.Future[int]" = concurrent.futures.Future()
        lib = self._lib

        def attempt() -> None:
            try:
                outcome.set_result(lib.connect(*args))
            except BaseException as error:
                outcome.set_exception(error)

        threading.Thread(target=attempt, name="sdk4200 connect", daemon=True).start()
        return outcome

    def _abort_connect(self, outcome: "concurrent.futures.Future[int]") -> None:
        # The library gives a pending connect up when asked to disconnect,
        # and closes a link the attempt brought up just before. A disconnect
        # before the attempt has begun finds nothing to give up: again, until
        # the attempt has ended.
        deadline = time.monotonic() + 10
        while True:
            self._lib.disconnect()
            try:
                outcome.result(timeout=0.05)
                return
            except concurrent.futures.TimeoutError:
                if time.monotonic() > deadline:
                    return
            except Exception:  # the attempt's own failure; the caller's exception goes on
                return

    def _connected(self, result: int, host: str, port: int) -> None:
        if result != _native.DONE:
            self._check_open()
            raise ConnectError(host, port)

    def connect(self, host: str, port: int, timeout: float = 3) -> None:
        """Connects to the platform; waits up to timeout seconds (rounded up
        to whole seconds). The LinkUp event is queued before it returns.
        The platform is told the message form, so that it writes its answers
        in it too. Raises ConnectError. Ctrl-C (any exception a signal
        handler raises) gives the attempt up and comes out at once."""
        args = self._connect_args(host, port, timeout)
        outcome = self._start_connect(args)
        try:
            # In slices: a wait without a bound is not interrupted by
            # Ctrl-C on every system.
            while True:
                try:
                    result = outcome.result(timeout=0.1)
                    break
                except concurrent.futures.TimeoutError:
                    continue
        except BaseException:
            self._abort_connect(outcome)
            raise
        self._connected(result, host, port)

    async def aconnect(self, host: str, port: int, timeout: float = 3) -> None:
        """connect() for asyncio: the loop runs on while it waits, and a
        cancellation (asyncio.run's answer to Ctrl-C) gives the attempt up."""
        args = self._connect_args(host, port, timeout)
        outcome = self._start_connect(args)
        try:
            # Shielded: a cancellation must leave the attempt's own future
            # alone, which the abort waits on.
            result = await asyncio.shield(asyncio.wrap_future(outcome))
        except BaseException:
            self._abort_connect(outcome)
            raise
        self._connected(result, host, port)

    def disconnect(self) -> None:
        """Closes the link (also when it is down); LinkDown is queued first."""
        self._check_open()
        if self._lib.disconnect() != _native.DONE:
            self._check_open()
            raise Refused("the library refused to disconnect")

    # -- requests -----------------------------------------------------------

    def _operate(self, request: Callable[..., int], **words: int) -> None:
        values = [_word(name, value) for name, value in words.items()]
        self._check_open()
        result = request(*values)
        if result == _native.OPERATE_SENT:
            return
        self._check_open()
        if result == _native.LINK_DOWN:
            raise NotConnected("the link to the platform is down; nothing was sent")
        raise Refused("the request could not be sent (result %d)" % result)

    def place(self, machine: int, area: int, user: int) -> None:
        """Arms area of machine on behalf of user. A platform that cannot do
        it answers with a RequestRefused event."""
        self._operate(self._lib.operate_place, machine=machine, area=area, user=user)

    def remove(self, machine: int, area: int, user: int) -> None:
        """Disarms area of machine on behalf of user."""
        self._operate(self._lib.operate_remove, machine=machine, area=area, user=user)

    def bypass(self, machine: int, zone: int, on: bool) -> None:
        """Bypasses zone of machine (on true) or restores it."""
        self._operate(self._lib.operate_bypass, machine=machine, zone=zone, on=on)

    def place_gx204(self, machine: int, area: int, user: int) -> None:
        """Arms area of a gx204 machine on behalf of user."""
        self._operate(self._lib.operate_place_gx204, machine=machine, area=area, user=user)

    def bypass_gx204(self, machine: int, area: int, zone: int, on: bool) -> None:
        """Bypasses zone in area of a gx204 machine (on true) or restores it."""
        self._operate(self._lib.operate_bypass_gx204, machine=machine, area=area, zone=zone, on=on)

    def _ask(self, request: Callable[..., int], *args: int) -> None:
        self._check_open()
        if request(*args) != _native.DONE:
            self._check_open()
            raise Refused("the library refused the request")

    def machine_list(self) -> None:
        """Asks for the machine list; the answer comes as a MachineList
        event. Nothing comes while the link is down."""
        self._ask(self._lib.get_machinelist)

    def area_info(self, machine: int) -> None:
        """Asks for the areas of machine; the answer comes as an AreaInfo event."""
        self._ask(self._lib.get_machine_areainfo, _word("machine", machine))

    @property
    def form(self) -> str:
        return self._form

    def set_form(self, form: str) -> None:
        """Chooses "json" or "xml" for the library's messages and tells the
        platform, now and on every later link; the events stay the same."""
        code = _form_code(form)
        self._ask(self._lib.set_export_type, code)
        self._route[_FORM] = code
        self._form = form.lower()

    def cid_dictionary(self) -> Tuple[CidInfo, ...]:
        """The CID dictionary the platform has sent, in code order. Raises
        NotConnected while the link is down."""
        self._check_open()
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
            self._check_open()
            raise NotConnected("the link to the platform is down")
        entries = [decode(text) for text in texts]
        return tuple(e for e in entries if isinstance(e, CidInfo))

    # -- events -------------------------------------------------------------

    def on(self, kind: Type[E], handler: Callable[[E], None]) -> None:
        """Calls handler(event) for every event of kind (a class; Event for
        all), on the thread that takes the event: inside events(),
        next_event(), aevents() or serve(). A handler may close the client.
        An exception it raises (other than KeyboardInterrupt and SystemExit)
        is logged on the "sdk4200" logger, counted in handler_errors and
        passed to on_error; the other handlers still get the event, and the
        taker goes on."""
        self._handlers.append((kind, handler))

    def _handler_failed(self, event: Event, error: Exception) -> None:
        self._handler_errors += 1
        log.error("a handler raised on %s", type(event).__name__, exc_info=error)
        if self._on_error is not None:
            try:
                self._on_error(event, error)
            except Exception:
                log.exception("on_error raised")

    def _take(self, item: Any) -> Optional[Event]:
        """The event of a queued item; None for the end mark."""
        if item is _CLOSED:
            self._queue.put(_CLOSED)
            _wake(self._waiters, self._waiters_lock)
            return None
        if type(item) is _AnswerText:
            event: Event = RawMessage(item.decode("gbk", errors="replace"))
        else:
            event = decode(item)
        if type(event) is RawMessage:
            self._unreadable += 1
            level = logging.WARNING if self._unreadable == 1 else logging.DEBUG
            log.log(level, "a message taken as RawMessage (%d so far): %.200r", self._unreadable, event.text)
        for kind, handler in self._handlers:
            if isinstance(event, kind):
                try:
                    handler(event)
                except Exception as error:
                    self._handler_failed(event, error)
        return event

    def _taking(self, step: int) -> None:
        with self._takers_lock:
            self._takers += step

    def next_event(self, timeout: Optional[float] = None) -> Optional[Event]:
        """The next event, waiting up to timeout seconds (None: until one
        comes); None when none came in time. Raises ClientClosed once the
        client is closed and its queued events are taken."""
        self._taking(1)
        try:
            return self._next_event(timeout)
        finally:
            self._taking(-1)

    def _next_event(self, timeout: Optional[float]) -> Optional[Event]:
        try:
            item = self._queue.get(timeout=timeout)
        except Empty:
            return None
        event = self._take(item)
        if event is None:
            raise ClientClosed("the client is closed")
        return event

    def events(self, timeout: Optional[float] = None) -> Iterator[Event]:
        """The events as they come; ends when the client is closed, or when
        none has come for timeout seconds."""
        self._taking(1)
        try:
            while True:
                try:
                    event = self._next_event(timeout)
                except ClientClosed:
                    return
                if event is None:
                    return
                yield event
        finally:
            self._taking(-1)

    def serve(self, timeout: Optional[float] = None) -> None:
        """Takes events and runs the handlers until the client is closed (or
        nothing has come for timeout seconds)."""
        for _ in self.events(timeout):
            pass

    async def aevents(self, timeout: Optional[float] = None) -> AsyncIterator[Event]:
        """events() for asyncio: waits without blocking the loop."""
        loop = asyncio.get_running_loop()
        self._taking(1)
        try:
            while True:
                try:
                    item = self._queue.get_nowait()
                except Empty:
                    if not await self._wait(loop, timeout):
                        return
                    continue
                event = self._take(item)
                if event is None:
                    return
                yield event
        finally:
            self._taking(-1)

    async def _wait(self, loop: asyncio.AbstractEventLoop, timeout: Optional[float]) -> bool:
        """Waits for the queue to be fed; False when timeout passed, or when
        the client is closed and its queue empty (the end mark is then in
        another taker's hands, and this one must not wait for a wake-up
        that taker may have given before this one listed itself)."""
        waiter: _Waiter = (loop, loop.create_future())
        with self._waiters_lock:
            self._waiters.append(waiter)
        try:
            # A message queued before the waiter was listed finds no waiter
            # to wake: look again.
            if self._queue.empty():
                if self._closed:
                    return False
                await asyncio.wait_for(waiter[1], timeout)
            return True
        except asyncio.TimeoutError:
            return False
        finally:
            with self._waiters_lock:
                if waiter in self._waiters:
                    self._waiters.remove(waiter)

    def __aiter__(self) -> AsyncIterator[Event]:
        return self.aevents()

    def __repr__(self) -> str:
        return "<sdk4200.Client %s form=%s>" % ("closed" if self._closed else "open", self._form)


def _close_at_exit() -> None:
    with _registry_lock:
        client = _active
    if client is not None:
        client.close()
        client._drain_at_exit()


def _after_fork_in_child() -> None:
    global _registry_lock, _active, _inherited
    _registry_lock = threading.RLock()
    client = _active
    _active = None
    if client is not None:
        _inherited = True
        client._forget_in_child()


# Before the interpreter waits for its other threads: a thread blocked in
# events() then ends instead of holding the exit up. atexit as well, for
# interpreters without that hook.
_register = getattr(threading, "_register_atexit", None)
if _register is not None:
    _register(_close_at_exit)
atexit.register(_close_at_exit)
if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_after_fork_in_child)

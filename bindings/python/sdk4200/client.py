"""The client: a link to the platform, its requests and its events.

Threads. Each client has a library client of its own (sdk4200.h) and a
Python thread that pulls its events in batches into the client's queue
(see _instance); no library thread runs Python. The queue is unbounded and
the takers decode and parse: a consumer that stops reading costs memory
(about 250 bytes per queued JSON alarm) and nothing is ever dropped.
"""

from __future__ import annotations

import asyncio
import atexit
import concurrent.futures
import ctypes
import logging
import os
import threading
import time
from queue import Empty, SimpleQueue
from typing import Any, AsyncIterator, Callable, Dict, Iterator, List, Optional, Tuple, Type, TypeVar

from . import _native
from ._instance import InstanceBackend, event_of
from .errors import ClientClosed, ClientInUse, ConnectError, NotConnected, Refused, SdkError
from .events import CidInfo, Event, RawMessage

log = logging.getLogger("sdk4200")

E = TypeVar("E", bound=Event)

_FORMS = {"json": _native.FORM_JSON, "xml": _native.FORM_XML}

# Put into the queue once, after the close has returned; every consumer
# that takes it puts it back, so all of them end.
_CLOSED = object()

# Re-entrant: a signal handler may close a client while the main thread is
# inside a constructor or a close.
_registry_lock = threading.RLock()
# Every open client, for the exit hook and a fork.
_open: List["Client"] = []

# Set in a child forked while a client was open: the library's state there
# is a copy of the parent's, its links the parent's.
_inherited = False

_Waiter = Tuple[asyncio.AbstractEventLoop, "asyncio.Future[None]"]
ErrorCallback = Callable[[Event, Exception], None]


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


class Client:
    """A link to one platform. A process may have several.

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
        name: Optional[str] = None,
    ):
        """Opens a client of the library (found as
        sdk4200._native.candidates() says, or at library). auto_reconnect: a
        lost or silent link is connected again to the last address. form:
        "json" or "xml", the form of the library's messages (the events are
        the same). on_error(event, error): called when a handler raises.
        exit_drain: how many seconds an interpreter that exits with this
        client open lets its takers work through the events still queued.
        name: the client's name in the library's log ("client-N" when None)."""
        code = _form_code(form)
        if not exit_drain >= 0:
            raise ValueError("exit_drain must be 0 or more seconds, not %r" % (exit_drain,))
        lib = _native.load(library)
        self._queue: SimpleQueue[Any] = SimpleQueue()
        self._closed = False
        self._close_lock = threading.RLock()
        self._waiters: List[_Waiter] = []
        self._waiters_lock = threading.RLock()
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
        with _registry_lock:
            if _inherited:
                raise ClientInUse(
                    "this process is a fork of one that had a Client open: the library's state here is the "
                    "parent's; make the client before forking in the process that uses it, or start "
                    "workers with the 'spawn' method"
                )
            self._backend = InstanceBackend(lib, self._queue.put, self._notify, auto_reconnect, code, name)
            _open.append(self)

    def _notify(self) -> None:
        """Wakes the asyncio takers; called where the queue is fed."""
        if self._waiters:
            _wake(self._waiters, self._waiters_lock)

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
        return not self._closed and self._backend.connected

    @property
    def lost(self) -> int:
        """Messages the package could not take from the library (a copy
        that failed for want of memory); 0 unless the process ran out."""
        return int(self._backend.lost)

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
        return str(self._backend.path)

    def close(self) -> None:
        """Closes the link (LinkDown is queued when it was up) and stops the
        library. Returns promptly from any thread, a handler or a signal
        handler; no message arrives after it returns. Events already queued
        can still be taken; then the iterators end and next_event() raises
        ClientClosed."""
        with self._close_lock:
            if self._closed:
                return
            self._closed = True
            # Nothing is delivered once the backend's close has returned.
            self._backend.close()
            with _registry_lock:
                if self in _open:
                    _open.remove(self)
            self._queue.put(_CLOSED)
            _wake(self._waiters, self._waiters_lock)

    def _forget_in_child(self) -> None:
        """In a forked child: closed without a call into the library, whose
        link and threads are the parent's. The parent's queued events stay
        the parent's to take."""
        self._closed = True
        self._backend.forget_in_child()
        # Another thread of the parent may have held these at the fork.
        self._close_lock = threading.RLock()
        self._waiters_lock = threading.RLock()
        self._takers_lock = threading.Lock()
        self._takers = 0
        self._waiters = []
        self._queue = SimpleQueue()
        self._queue.put(_CLOSED)

    def _drain_at_exit(self, started: float) -> None:
        """Lets takers work through the queue until exit_drain seconds
        after started at most, then drops what is left and says how much."""
        deadline = started + self._exit_drain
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

    def _connect_args(self, host: str, port: int, timeout: float) -> Any:
        self._check_open()
        if not isinstance(port, int) or not 0 <= port <= 65535:
            raise ValueError("port must be 0..65535, not %r" % (port,))
        return self._backend.connect_args(host, port, timeout)

    def _start_connect(self, args: Any) -> "concurrent.futures.Future[int]":
        """The library's connect on a thread of its own, so that the caller
        waits where a signal (Ctrl-C) or a cancellation can reach it."""
        outcome: "concurrent.futures.Future[int]" = concurrent.futures.Future()
        backend = self._backend

        def attempt() -> None:
            try:
                outcome.set_result(backend.connect(args))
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
            self._backend.abort()
            try:
                outcome.result(timeout=0.05)
                return
            except concurrent.futures.TimeoutError:
                if time.monotonic() > deadline:
                    return
            except Exception:  # the attempt's own failure; the caller's exception goes on
                return

    def _connected(self, result: int, host: str, port: int) -> None:
        failure = self._backend.connect_failure(result)
        if failure is not None:
            self._check_open()
            raise ConnectError(host, port, *failure)

    def connect(self, host: str, port: int, timeout: float = 3) -> None:
        """Connects to the platform at host (dotted IPv4 or a name); waits up
        to timeout seconds (rounded up to milliseconds). The LinkUp event is
        queued before it returns. The platform is told the
        message form, so that it writes its answers in it too. Raises
        ConnectError, whose reason says why. Ctrl-C (any exception a signal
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
        if not self._backend.disconnect():
            self._check_open()
            raise Refused("the library refused to disconnect")

    # -- requests -----------------------------------------------------------

    def _request(self, name: str, **words: int) -> int:
        values = [_word(key, value) for key, value in words.items()]
        self._check_open()
        try:
            return int(self._backend.request(name, *values))
        except SdkError:
            self._check_open()
            raise

    def place(self, machine: int, area: int, user: int) -> int:
        """Arms area of machine on behalf of user. A platform that cannot do
        it answers with a RequestRefused event, whose request_id is the id
        returned here."""
        return self._request("place", machine=machine, area=area, user=user)

    def remove(self, machine: int, area: int, user: int) -> int:
        """Disarms area of machine on behalf of user; returns the request's id."""
        return self._request("remove", machine=machine, area=area, user=user)

    def bypass(self, machine: int, zone: int, on: bool) -> int:
        """Bypasses zone of machine (on true) or restores it; returns the request's id."""
        return self._request("bypass", machine=machine, zone=zone, on=on)

    def place_gx204(self, machine: int, area: int, user: int) -> int:
        """Arms area of a gx204 machine on behalf of user; returns the request's id."""
        return self._request("place_gx204", machine=machine, area=area, user=user)

    def bypass_gx204(self, machine: int, area: int, zone: int, on: bool) -> int:
        """Bypasses zone in area of a gx204 machine (on true) or restores it;
        returns the request's id."""
        return self._request("bypass_gx204", machine=machine, area=area, zone=zone, on=on)

    def machine_list(self) -> int:
        """Asks for the machine list; the answer comes as a MachineList
        event with the id returned here. Raises NotConnected while the link
        is down."""
        return self._request("machine_list")

    def area_info(self, machine: int) -> int:
        """Asks for the areas of machine; the answer comes as an AreaInfo
        event with the id returned here."""
        return self._request("area_info", machine=machine)

    @property
    def form(self) -> str:
        return self._form

    def set_form(self, form: str) -> None:
        """Chooses "json" or "xml" for the library's messages and tells the
        platform, now and on every later link; the events stay the same."""
        code = _form_code(form)
        self._check_open()
        if not self._backend.set_form(code):
            self._check_open()
            raise Refused("the library refused the message form %r" % form)
        self._form = form.lower()

    def cid_dictionary(self) -> Tuple[CidInfo, ...]:
        """The CID dictionary the platform has sent, in code order. Raises
        NotConnected while the link is down."""
        self._check_open()
        entries = self._backend.cid_dictionary()
        if entries is None:
            self._check_open()
            raise NotConnected("the link to the platform is down")
        return tuple(entries)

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
        event = event_of(item)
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
        clients = _open[:]
    for client in clients:
        client.close()
    # One bound for all: the clients' takers drain side by side.
    started = time.monotonic()
    for client in clients:
        client._drain_at_exit(started)


def _after_fork_in_child() -> None:
    global _registry_lock, _inherited
    _registry_lock = threading.RLock()
    clients = _open[:]
    del _open[:]
    for client in clients:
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

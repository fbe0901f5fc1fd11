"""A platform of the test's own on 127.0.0.1, for what the simulator does
not do: it records every connection and the packets it receives, notices
when a client's side of a link ends, and sends whatever text a test asks
for as a platform answer. Every wait is bounded."""

from __future__ import annotations

import socket
import struct
import threading
import time
from typing import List, Tuple

from support import WAIT_S

MAGIC = b"\xab\xcd\xef\xab"
HEARTBEAT, CID_INFO, ALARM = 0x0300, 0x0302, 0x0303
MACHINE_LIST, AREA_INFO = 0x0400, 0x0401
HEADER = 17
CHUNK = 1499


def frame(kind: int, body: bytes = b"", value: int = 0) -> bytes:
    return MAGIC + struct.pack("<iii", kind, value, len(body)) + b"\x00" + body


def _gbk(text: str, width: int) -> bytes:
    return text.encode("gbk").ljust(width, b"\x00")


def alarm_packet(area: int, zone: int) -> bytes:
    """One entry of code 130 (the dictionary entry sent at accept)."""
    head = struct.pack("<ii", 1, 1) + _gbk("192.168.1.20", 32) + struct.pack("<i", 7000) + bytes([0, 6, 0, 0])
    return frame(ALARM, (head + bytes([0, 1, 0x30, 0x01, area, zone])).ljust(368, b"\x00"))


def answer_packets(kind: int, text: bytes) -> bytes:
    """An answer: begin, its text in chunks, end."""
    chunks = [frame(kind, text[i : i + CHUNK], 2) for i in range(0, len(text), CHUNK)]
    return frame(kind, value=1) + b"".join(chunks) + frame(kind, value=3)


class Connection:
    def __init__(self, sock: socket.socket) -> None:
        self.sock = sock
        self.received: List[Tuple[int, bytes]] = []
        self.ended = threading.Event()
        self.changed = threading.Condition()
        self.send_lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self) -> None:
        buffer = b""
        try:
            while True:
                data = self.sock.recv(65536)
                if not data:
                    break
                buffer += data
                while len(buffer) >= HEADER:
                    kind, _, length = struct.unpack("<iii", buffer[4:16])
                    if len(buffer) < HEADER + length:
                        break
                    with self.changed:
                        self.received.append((kind, buffer[HEADER : HEADER + length]))
                        self.changed.notify_all()
                    buffer = buffer[HEADER + length :]
        except OSError:
            pass
        with self.changed:
            self.ended.set()
            self.changed.notify_all()

    def send(self, data: bytes) -> None:
        with self.send_lock:
            self.sock.sendall(data)

    def expect(self, kind: int) -> bytes:
        """The body of the first packet of kind received; fails after WAIT_S."""
        deadline = time.monotonic() + WAIT_S
        with self.changed:
            while True:
                for k, body in self.received:
                    if k == kind:
                        return body
                left = deadline - time.monotonic()
                if left <= 0 or self.ended.is_set():
                    raise AssertionError("no packet 0x%04x; received %s" % (kind, [hex(k) for k, _ in self.received]))
                self.changed.wait(left)

    def close(self) -> None:
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


class Peer:
    """Accepts every client; each gets the dictionary entry for code 130."""

    def __init__(self) -> None:
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        self.connections: List[Connection] = []
        self.changed = threading.Condition()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self) -> None:
        cid = frame(CID_INFO, _gbk("130", 8) + struct.pack("<i", 2) + _gbk("盗警", 16) + _gbk("盗窃报警", 32))
        while True:
            try:
                sock, _ = self.listener.accept()
            except OSError:
                return
            connection = Connection(sock)
            connection.send(cid)
            with self.changed:
                self.connections.append(connection)
                self.changed.notify_all()

    def connection(self, number: int = 0) -> Connection:
        """The number-th connection accepted; fails after WAIT_S."""
        with self.changed:
            if not self.changed.wait_for(lambda: len(self.connections) > number, WAIT_S):
                raise AssertionError("%d connections, not %d" % (len(self.connections), number + 1))
            return self.connections[number]

    def close(self) -> None:
        # A close alone leaves a listener that a thread is blocked on
        # accepting one more connection.
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.listener.close()
        for connection in self.connections:
            connection.close()

    def __enter__(self) -> "Peer":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

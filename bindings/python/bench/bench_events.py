#!/usr/bin/env python3
"""Throughput of the package: events/s through client.events().

    bench_events.py [--c-bench PATH] [--runs N] [--short] [--form json|xml]

A peer in a child process (so that it takes no GIL from the reader) plays
the platform on 127.0.0.1: it sends the CID dictionary, then blasts alarm
packets of 1 or 42 entries, numbered (the packet in `connect`, the entry in
`guardcode`). Readers of the same stream:

- events(): the package as a host uses it, every event decoded, parsed,
  built and checked for order;
- sink only: the library's deliveries into the package's queue, nothing
  taken out (what the library's threads cost in Python);
- decode + parse loop: the same texts, already in memory, through
  bytes.decode("gbk") and json.loads (or ElementTree) alone;
- decode(): the same texts through the package's own decode().

With --c-bench, the C benchmark (sdk4200-bench --short) runs first and its
library figures join the table. Prints a Markdown table.
"""

from __future__ import annotations

import argparse
import json
import os
import re
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ElementTree
from typing import Dict, List, Tuple

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))

MAGIC = b"\xab\xcd\xef\xab"
CID_INFO, ALARM = 0x0302, 0x0303
CODE = 0x130


def frame(kind: int, body: bytes) -> bytes:
    return MAGIC + struct.pack("<iii", kind, 0, len(body)) + b"\x00" + body


def gbk(text: str, width: int) -> bytes:
    return text.encode("gbk").ljust(width, b"\x00")


def cid_record() -> bytes:
    return frame(CID_INFO, gbk("130", 8) + struct.pack("<i", 2) + gbk("盗警", 16) + gbk("盗窃报警", 32))


def alarm_packet(number: int, entries: int) -> bytes:
    head = struct.pack("<ii", number, 1) + gbk("192.168.1.20", 32) + struct.pack("<i", 7000)
    head += bytes([0, entries * 6, 0, 0])
    body = b"".join(bytes([0, 1, CODE & 0xFF, CODE >> 8, 1, i]) for i in range(entries))
    return frame(ALARM, (head + body).ljust(368, b"\x00"))


def peer(packets: int, entries: int) -> None:
    """The platform: one client, the dictionary, then the stream, then it
    waits for the client to go."""
    stream = cid_record() + b"".join(alarm_packet(n, entries) for n in range(packets))
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        print(listener.getsockname()[1], flush=True)
        conn, _ = listener.accept()
        with conn:
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            conn.sendall(stream)
            conn.settimeout(60)
            try:
                while conn.recv(65536):
                    pass
            except OSError:
                pass


def start_peer(packets: int, entries: int) -> Tuple[subprocess.Popen, int]:
    child = subprocess.Popen(
        [sys.executable, os.path.abspath(__file__), "--peer", str(packets), str(entries)], stdout=subprocess.PIPE
    )
    assert child.stdout is not None
    return child, int(child.stdout.readline())


def read_events(client, port: int, total: int, entries: int) -> float:
    """events/s through client.events(), checking the order."""
    from sdk4200 import Alarm

    # From before the connect: the stream starts at the accept, and a
    # connect returns once its LinkUp is queued, alarms may be behind it.
    started = time.perf_counter()
    client.connect("127.0.0.1", port, timeout=5)
    seen = 0
    for event in client.events(timeout=30):
        if isinstance(event, Alarm):
            if (event.connect, event.guardcode) != (seen // entries, seen % entries):
                raise SystemExit("alarm %d out of order: %r" % (seen, event))
            seen += 1
            if seen == total:
                break
    elapsed = time.perf_counter() - started
    if seen != total:
        raise SystemExit("%d of %d alarms arrived" % (seen, total))
    client.disconnect()
    return total / elapsed


def sink_only(client, port: int, total: int) -> Tuple[float, List[bytes]]:
    """The library's deliveries into the queue alone; returns the rate and
    the texts, for the loops."""
    queue = client._queue
    before = queue.qsize()
    started = time.perf_counter()
    client.connect("127.0.0.1", port, timeout=5)
    # The queue fills from the library's thread; wait for all of it.
    deadline = started + 60
    while queue.qsize() < before + 1 + total and time.perf_counter() < deadline:
        time.sleep(0.0005)
    elapsed = time.perf_counter() - started
    texts = []
    while not queue.empty():
        item = queue.get()
        # The sdk4200 library's alarms are queued as str (from its UTF-8
        # text), the SDK4200Client's as GBK bytes: the loops take GBK bytes.
        texts.append(item.encode("gbk") if type(item) is str else item)
    client.disconnect()
    alarms = [t for t in texts if type(t) is bytes and b"alarm" in t]
    if len(alarms) != total:
        raise SystemExit("%d of %d alarms queued" % (len(alarms), total))
    return total / elapsed, alarms


def parse_loop(texts: List[bytes], form: str) -> float:
    started = time.perf_counter()
    if form == "json":
        for t in texts:
            json.loads(t.decode("gbk"))
    else:
        for t in texts:
            ElementTree.fromstring(t.decode("gbk"))
    return len(texts) / (time.perf_counter() - started)


def decode_loop(texts: List[bytes]) -> float:
    from sdk4200 import decode

    started = time.perf_counter()
    for t in texts:
        decode(t)
    return len(texts) / (time.perf_counter() - started)


def c_bench(path: str) -> Dict[int, float]:
    """The C benchmark's library throughput per entries/packet."""
    with tempfile.TemporaryDirectory(prefix="sdk4200-cbench-") as scratch:
        out = subprocess.run([path, "--short", "--out", scratch], cwd=scratch, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True, timeout=600).stdout
    figures = {}
    for entries, rate in re.findall(r"^library, (\d+) entries/packet: ([0-9.e+]+) msg/s$", out, re.M):
        figures[int(entries)] = float(rate)
    return figures


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--peer", nargs=2, type=int, help=argparse.SUPPRESS)
    parser.add_argument("--c-bench", help="sdk4200-bench, to run its short mode alongside")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--short", action="store_true", help="one small run of each")
    parser.add_argument("--form", choices=("json", "xml"), default="json")
    args = parser.parse_args()
    if args.peer:
        peer(*args.peer)
        return

    from sdk4200 import Client

    runs = 1 if args.short else args.runs
    shapes = {42: 500 if args.short else 4000, 1: 20000 if args.short else 150000}
    c_figures = c_bench(args.c_bench) if args.c_bench else {}
    os.chdir(tempfile.mkdtemp(prefix="sdk4200-pybench-"))  # the library's log goes here
    rows = []
    with Client(form=args.form) as client:
        for entries, packets in shapes.items():
            total = packets * entries
            measured: Dict[str, List[float]] = {"events": [], "sink": [], "parse": [], "decode": []}
            for _ in range(runs):
                child, port = start_peer(packets, entries)
                measured["events"].append(read_events(client, port, total, entries))
                child.wait(30)
                child, port = start_peer(packets, entries)
                rate, texts = sink_only(client, port, total)
                child.wait(30)
                measured["sink"].append(rate)
                measured["parse"].append(parse_loop(texts, args.form))
                measured["decode"].append(decode_loop(texts))
            median = {k: statistics.median(v) for k, v in measured.items()}
            rows.append((entries, total, median))

    print("Form %s; %s; median of %d run(s)." % (args.form, "short mode" if args.short else "full mode", runs))
    print()
    print("| Entries/packet | C library (msg/s) | Sink only | client.events() | Decode + parse loop | decode() loop "
          "| events() per event (us) | Decode + parse per text (us) | Added by the package (us) |")
    print("|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for entries, total, m in rows:
        c = c_figures.get(entries)
        per_event = 1e6 / m["events"]
        per_parse = 1e6 / m["parse"]
        print("| %d | %s | %s | %s | %s | %s | %.2f | %.2f | %.2f |" % (
            entries, "{:,.0f}".format(c) if c else "-", "{:,.0f}".format(m["sink"]), "{:,.0f}".format(m["events"]),
            "{:,.0f}".format(m["parse"]), "{:,.0f}".format(m["decode"]), per_event, per_parse, per_event - per_parse))


if __name__ == "__main__":
    main()

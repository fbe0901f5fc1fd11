"""A host of the library for the network scenarios, run inside the host's namespace.

It loads the library through ctypes, takes commands on standard input, one a
line, and writes one JSON object a line on standard output, each stamped with
CLOCK_MONOTONIC (shared by every namespace, so the driver can set these times
against its own faults):

  connect IP PORT TIMEOUT   {"ev":"connect","rc":..,"ms":..}
  disconnect                {"ev":"disconnect","rc":..,"ms":..}
  poll MS                   from now on a machine-list request every MS ms (0: stop);
                            each {"ev":"req","rc":..,"ms":..}
  slow MS                   from now on each callback takes MS ms more (0: none)
  stats                     {"ev":"stats","threads":..,"lib_threads":[names],"fds":..}
  quit                      uninit, {"ev":"uninit","rc":..,"ms":..}, and exit

Messages: {"ev":"system","status":N}, {"ev":"alarm","seq":N} (a stream entry's
number, area * 256 + zone), {"ev":"answer","kind":...} for anything else.
"""

import ctypes
import json
import os
import queue
import sys
import threading
import time

out = queue.Queue()


def emit(ev, **fields):
    fields["ev"] = ev
    fields.setdefault("t", time.monotonic())
    out.put(fields)


def writer():
    while True:
        item = out.get()
        if item is None:
            return
        sys.stdout.write(json.dumps(item) + "\n")
        sys.stdout.flush()


CALLBACK = ctypes.CFUNCTYPE(None, ctypes.c_char_p, ctypes.c_int)


slow_s = 0.0  # "slow MS": each alarm's callback takes MS ms, a host that cannot keep up


@CALLBACK
def on_message(text, length):
    t = time.monotonic()
    if slow_s:
        time.sleep(slow_s)
    try:
        m = json.loads(ctypes.string_at(text, length).decode("gbk"))
    except (ValueError, UnicodeDecodeError):
        emit("garbled", t=t)
        return
    kind = m.get("message")
    if kind == "system":
        emit("system", t=t, status=m.get("status"))
    elif kind == "alarm":
        emit("alarm", t=t, seq=m.get("partcode", 0) * 256 + m.get("guardcode", 0))
    else:
        emit("answer", t=t, kind=kind)


def stats():
    tasks = os.listdir("/proc/self/task")
    names = []
    for task in tasks:
        try:
            with open("/proc/self/task/%s/comm" % task) as f:
                name = f.read().strip()
        except OSError:
            continue
        if name.startswith("sdk4200"):
            names.append(name)
    emit("stats", threads=len(tasks), lib_threads=sorted(names), fds=len(os.listdir("/proc/self/fd")))


class Poller:
    def __init__(self, lib):
        self.lib = lib
        self.period = 0.0
        self.wake = threading.Event()
        self.stop = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def set(self, ms):
        self.period = ms / 1000.0
        self.wake.set()

    def run(self):
        while not self.stop:
            if self.period <= 0:
                self.wake.wait(1.0)
                self.wake.clear()
                continue
            t = time.monotonic()
            rc = self.lib.vexa_pax4200_client_get_machinelist()
            emit("req", t=t, rc=rc, ms=(time.monotonic() - t) * 1000)
            self.wake.wait(max(0.0, self.period - (time.monotonic() - t)))
            self.wake.clear()


def timed(ev, fn, *args):
    t = time.monotonic()
    rc = fn(*args)
    emit(ev, t=t, rc=rc, ms=(time.monotonic() - t) * 1000)


def main():
    lib = ctypes.CDLL(sys.argv[1])
    auto = int(sys.argv[2]) if len(sys.argv) > 2 else 0
    out_thread = threading.Thread(target=writer, daemon=True)
    out_thread.start()
    rc = lib.vexa_pax4200_client_init(on_message, auto)
    emit("init", rc=rc)
    poller = Poller(lib)
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        cmd = words[0]
        if cmd == "connect":
            timed("connect", lib.vexa_pax4200_client_connect, words[1].encode(), int(words[2]),
                  int(words[3]))
        elif cmd == "disconnect":
            timed("disconnect", lib.vexa_pax4200_client_disconnect)
        elif cmd == "poll":
            poller.set(int(words[1]))
        elif cmd == "slow":
            global slow_s
            slow_s = int(words[1]) / 1000.0
        elif cmd == "stats":
            stats()
        elif cmd == "quit":
            break
    poller.stop = True
    poller.set(0)
    poller.thread.join(10)
    timed("uninit", lib.vexa_pax4200_client_uninit)
    stats()
    out.put(None)
    out_thread.join(10)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""A Python host of the library through ctypes: connects to a platform,
prints every message (GBK decoded) for a few seconds, and says how many
alarms arrived.

    host.py LIBRARY [HOST [PORT [SECONDS]]]

LIBRARY is the path of libSDK4200Client.so (or SDK4200Client.dll).
Exit status 0 when at least one alarm arrived, 2 for bad arguments.
"""
import ctypes
import os
import sys
import threading
import time

USAGE = ("usage: host.py LIBRARY [HOST [PORT [SECONDS]]]\n"
         "  LIBRARY: the path of libSDK4200Client.so (or SDK4200Client.dll); defaults 127.0.0.1 4200 5")


def usage():
    print(USAGE, file=sys.stderr)
    sys.exit(2)


if len(sys.argv) < 2 or len(sys.argv) > 5 or sys.argv[1] in ("-h", "--help"):
    usage()
library_path = sys.argv[1]
host = sys.argv[2] if len(sys.argv) > 2 else "127.0.0.1"
try:
    port = int(sys.argv[3]) if len(sys.argv) > 3 else 4200
    seconds = float(sys.argv[4]) if len(sys.argv) > 4 else 5
except ValueError:
    usage()

# The exports use the C calling convention everywhere; the callback is
# stdcall on 32-bit Windows, so it is declared with WINFUNCTYPE there.
try:
    lib = ctypes.CDLL(library_path)
except OSError as error:
    sys.exit("host.py: cannot load %s: %s" % (library_path, error))
CALLBACK = ctypes.WINFUNCTYPE if os.name == "nt" else ctypes.CFUNCTYPE
# The text as a plain address: an answer text may hold NUL bytes, which
# c_char_p would cut at.
MessageCallback = CALLBACK(None, ctypes.c_void_p, ctypes.c_int)

lib.vexa_pax4200_client_init.argtypes = [MessageCallback, ctypes.c_int]
lib.vexa_pax4200_client_connect.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_int]
for name in ("init", "uninit", "connect", "disconnect"):
    getattr(lib, "vexa_pax4200_client_" + name).restype = ctypes.c_int

alarms = 0
lock = threading.Lock()


def on_message(text, length):
    # Runs on the library's threads. The bytes are valid only during the
    # call, so they are copied here; nothing may raise out of a callback.
    global alarms
    try:
        message = ctypes.string_at(text, length).decode("gbk", errors="replace")
        print(message, flush=True)
        if '"message":"alarm"' in message or "<message>alarm</message>" in message:
            with lock:
                alarms += 1
    except Exception as error:  # pragma: no cover - a host must not let it escape
        print("callback failed:", error, file=sys.stderr)


# Kept in a variable for as long as the library is initialised: if the
# callback object were collected, the library would call freed memory.
callback = MessageCallback(on_message)

if not lib.vexa_pax4200_client_init(callback, 0):
    sys.exit("host.py: init refused")
if not lib.vexa_pax4200_client_connect(host.encode("ascii"), port, 3):
    lib.vexa_pax4200_client_uninit()
    sys.exit("host.py: cannot connect to %s:%d" % (host, port))
time.sleep(seconds)
lib.vexa_pax4200_client_disconnect()
lib.vexa_pax4200_client_uninit()

print("host.py: %d alarms" % alarms)
sys.exit(0 if alarms > 0 else 1)

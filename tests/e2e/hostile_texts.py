#!/usr/bin/env python3
"""Platform texts that would break a message, end to end.

    hostile_texts.py SDK4200_SIM LIBRARY

The simulator serves a dictionary and machines whose texts hold quotes,
backslashes, markup, a control character and a GBK character whose second
byte is a backslash. The library (through ctypes, as a host loads it) must
deliver every alarm, machine and cidinfo message in a form that Python's
own JSON and XML parsers read, with the platform's texts as their values.
Every wait is bounded; the simulator and the log stay in a scratch folder.
"""
import ctypes
import json
import os
import subprocess
import sys
import tempfile
import threading
import time
import xml.etree.ElementTree as ET

WAIT_S = 10

# Values hold no blanks in the data file. 乗 is 0x81 0x5C in GBK.
CIDS = [
    ("130", 2, 'a"b\\c', '乗"</cidmemo><x>&amp;\'\x01'),
    ('<"&', 5, "<![CDATA[", "]]>\\u0041"),
]
MACHINE_IP = '10.0.0.1"<&>\\'
# What XML 1.0 carries of a value: a control character it cannot hold
# becomes "?".
XML_VALUE = {"\x01": "?"}


def fail(text):
    raise SystemExit("hostile texts: FAILED: " + text)


def xml_value(text):
    return "".join(XML_VALUE.get(c, c) for c in text)


def parse(raw, form):
    """The message's fields as a dict of strings, by the real parsers."""
    text = raw.decode("gbk")
    try:
        if form == 1:
            return {k: str(v) for k, v in json.loads(text).items()}
        root = ET.fromstring(text)
        return {child.tag: child.text or "" for child in root}
    except (ValueError, ET.ParseError) as error:
        fail("form %d: %s does not parse: %s" % (form, raw, error))


def main():
    sim_path, library_path = (os.path.abspath(p) for p in sys.argv[1:3])
    scratch = tempfile.mkdtemp(prefix="hostile-texts-")
    os.chdir(scratch)
    data = os.path.join(scratch, "data.txt")
    with open(data, "w", encoding="utf-8") as f:
        for code, level, type_, memo in CIDS:
            f.write("cid code=%s level=%d type=%s memo=%s\n" % (code, level, type_, memo))
        f.write("machine id=1 ip=%s port=7000 commtype=1 model=standard areas=1 zones=8 name=x\n"
                % MACHINE_IP)
    sim = subprocess.Popen([sim_path, "--port", "0", "--data", data, "--alarm-interval", "100",
                            "--status-interval", "0"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        run(sim, library_path)
    finally:
        sim.kill()
        sim.wait(timeout=WAIT_S)


def run(sim, library_path):
    first = sim.stdout.readline().decode("ascii", errors="replace").strip()
    prefix = "sdk4200-sim listening on 127.0.0.1:"
    if not first.startswith(prefix):
        fail("the simulator did not start: %r" % first)
    port = int(first[len(prefix):])

    lib = ctypes.CDLL(library_path)
    callback_type = ctypes.WINFUNCTYPE if os.name == "nt" else ctypes.CFUNCTYPE
    message_callback = callback_type(None, ctypes.c_void_p, ctypes.c_int)
    lib.vexa_pax4200_client_init.argtypes = [message_callback, ctypes.c_int]
    lib.vexa_pax4200_client_connect.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_int]

    messages = []
    changed = threading.Condition()

    def on_message(text, length):
        with changed:
            messages.append(ctypes.string_at(text, length))
            changed.notify_all()

    def wait_for(what, predicate):
        deadline = time.monotonic() + WAIT_S
        with changed:
            while not predicate():
                left = deadline - time.monotonic()
                if left <= 0:
                    fail("no %s within %d s; got %r" % (what, WAIT_S, messages[-5:]))
                changed.wait(left)

    callback = message_callback(on_message)
    for form in (1, 2):
        kind = (lambda k: b'"message":"%s"' % k) if form == 1 else (lambda k: b"<message>%s</message>" % k)
        with changed:
            messages.clear()
        if lib.vexa_pax4200_client_init(callback, 0) != 1:
            fail("init refused")
        lib.vexa_pax4200_client_set_export_type(form)
        if lib.vexa_pax4200_client_connect(b"127.0.0.1", port, 3) != 1:
            fail("connect refused")
        wait_for("alarm and machine message",
                 lambda: any(kind(b"alarm") in m for m in messages) and any(kind(b"machine") in m for m in messages))
        lib.vexa_pax4200_client_query_cidinfo()
        wait_for("cidinfo messages", lambda: sum(kind(b"cidinfo") in m for m in messages) == len(CIDS))
        with changed:
            got = list(messages)
        lib.vexa_pax4200_client_uninit()
        check(form, got, kind)


def check(form, got, kind):
    value = (lambda t: t) if form == 1 else xml_value
    ip = value(MACHINE_IP)
    cids = {value(code): (str(level), value(type_), value(memo)) for code, level, type_, memo in CIDS}
    seen = set()
    for raw in got:
        if kind(b"system") in raw:
            continue
        fields = parse(raw, form)
        seen.add(fields["message"])
        if fields["message"] in ("alarm", "machine") and fields["ip"] != ip:
            fail("form %d: ip %r, sent %r" % (form, fields["ip"], ip))
        if fields["message"] in ("alarm", "cidinfo"):
            want = cids.get(fields["cidcode"])
            if want != (fields["cidlevel"], fields["cidtype"], fields["cidmemo"]):
                fail("form %d: %r does not carry the dictionary entry %r" % (form, fields, want))
    if seen != {"alarm", "machine", "cidinfo"}:
        fail("form %d: only %s parsed" % (form, sorted(seen)))
    print("form %d: %d messages parse and carry the platform's texts" % (form, len(got)))


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets: real packet sequences as the
platform sends them. For the pump fuzzer (corpus/pump) each follows one byte
that chooses the form (0 JSON, 1 XML); for the stream fuzzer (corpus/stream)
it follows the pieces it arrives in, with dictionary listings between some.
Run from anywhere; writes next to this script."""
import os
import struct

MAGIC = bytes([0xAB, 0xCD, 0xEF, 0xAB])


def packet(ptype, value=0, body=b"", length=None):
    n = len(body) if length is None else length
    return MAGIC + struct.pack("<iiiB", ptype, value, n, 0) + body


def text(s, width):
    b = s.encode("latin-1") if isinstance(s, str) else s
    return b[:width].ljust(width, b"\0")


def cid(code, level, ctype, memo):
    return packet(0x0302, 0, text(code, 8) + struct.pack("<i", level) + text(ctype, 16) + text(memo, 32))


def alarm(entries, entry_bytes=None):
    frame = bytearray(262)
    frame[1] = len(entries) * 6 if entry_bytes is None else entry_bytes
    for i, (kind, code, part, guard) in enumerate(entries[:43]):
        frame[4 + 6 * i: 10 + 6 * i] = bytes([0, kind, code & 0xFF, code >> 8, part, guard])
    body = struct.pack("<ii", 1, 2) + text("192.168.1.20", 32) + struct.pack("<i", 7000) + bytes(frame) + bytes(62)
    return packet(0x0303, 0, body)


def machine(status):
    return packet(0x0304, 0, struct.pack("<ii", 1, 2) + text("192.168.1.21", 32) + struct.pack("<ii", 7001, status))


def answer(ptype, chunks):
    out = packet(ptype, 1)
    for c in chunks:
        out += packet(ptype, 2, c)
    return out + packet(ptype, 3)


GBK_FIRE = b"\xBB\xF0\xBE\xAF"
GBK_SMOKE = b"\xD1\xCC\xB8\xD0\xCC\xBD\xB2\xE2\xC6\xF7"

seeds = {
    "heartbeat_machine": (0, packet(0x0300) + machine(1)),
    "cid_then_alarms": (0, cid("130", 1, GBK_FIRE, GBK_SMOKE) + alarm([(1, 0x130, 1, 2), (4, 0x165, 3, 4)])),
    "alarm_42_entries_xml": (1, alarm([(k % 4 + 1, 0x100 + k, k, k) for k in range(43)], 255)),
    "alarm_no_entries": (0, alarm([], 5) + packet(0x0303)),
    "machinelist_answer": (0, answer(0x0400, [b'{"machines":[', b'{"id":1}]}'])),
    "areainfo_answer_xml": (1, answer(0x0401, [b"<areas><area id=\"1\"/></areas>"])),
    "operate_returns": (0, b"".join(packet(t, 0, bytes(1516)) for t in range(0x0305, 0x030A))),
    "skipped_body": (0, packet(0x0303, 0, bytes(1500)) + packet(0x0401, 2, bytes(2048)) + machine(3)),
    "unknown_types": (0, packet(0x0301, 7, b"abc") + packet(0x0500, 0, bytes(1516))),
    "wrong_magic": (0, machine(2) + bytes([0xAB, 0xCD, 0xEF, 0xAC]) + bytes(13)),
    "negative_length": (1, packet(0x0304, 0, b"", -1)),
    "cut_off_body": (0, machine(4)[:30]),
    "dictionary_listed": (0, cid("130", 1, GBK_FIRE, GBK_SMOKE) + cid("1A0", -2, "<&>", '"\\')
                          + cid("10A", 3, b"\xB5\x5C", b"\x81") + alarm([(4, 0x1A0, 1, 2), (2, 0x10A, 255, 0)])
                          + cid("130", 4, "x", "y") + alarm([(1, 0x130, 0, 0), (3, 0x999, 1, 1)])),
    # Pairs the GBK table does not assign, where a decoder would misread an
    # escape: A1 5C, and D7 FA or AA A1 before an escape or a character.
    "unassigned_gbk_pairs": (0, cid("10B", 2, b"\xA1\x5C", b'\xD7\xFA"\xAA\xA1\x81\x5C\xFE\x5C')
                             + alarm([(1, 0x10B, 1, 1)])),
    "everything": (1, cid("131", 2, "t", "m") + packet(0x0300) + alarm([(2, 0x156, 1, 1), (3, 0x131, 2, 2)])
                   + machine(5) + answer(0x0400, [b"x" * 1499]) + packet(0x0307)),
}

# Stream fuzzer pieces: four piece bytes used in turn; the top bit lists the
# dictionary first, the low bits are the size (0: all the room there is).
PIECES = bytes([4, 0x85, 0x01, 0x80, 0x11])

corpus = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
for kind in ("pump", "stream"):
    os.makedirs(os.path.join(corpus, kind), exist_ok=True)
for name, (form, stream) in seeds.items():
    with open(os.path.join(corpus, "pump", name), "wb") as f:
        f.write(bytes([form]) + stream)
    with open(os.path.join(corpus, "stream", name), "wb") as f:
        f.write(PIECES + stream)

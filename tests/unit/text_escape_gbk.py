#!/usr/bin/env python3
"""The text writers against a real GBK decoder and real parsers.

    text_escape_gbk.py TEXT_ESCAPE_FILTER

Every lead byte with every trail byte, each followed by what could go wrong
after it (an escaped byte, the field's end, another double-byte character),
goes through the JSON and XML writers. A host decodes what they write with
Python's GBK codec and errors="replace", as one that meets a pair the GBK
table does not assign must, and parses it: every text must parse, a text
the codec reads whole must come back as it was sent, and a text with
nothing to escape must be written byte for byte.
"""
import json
import struct
import subprocess
import sys
import xml.etree.ElementTree as ET

# 表 (B1 ED) and 乗 (81 5C) are assigned; A1 5C and D7 FA are not.
AFTER = [b"", b'"', b"\\", b"\n", b"A", b"\xb1\xed", b"\x81\x5c", b"\xa1\x5c", b"\xd7\xfa",
         b"\xb1\xed\\", b"\xd7\xfa\""]


def fields():
    for lead in range(0x81, 0xFF):
        for trail in range(0x40, 0xFF):
            if trail != 0x7F:
                for after in AFTER:
                    yield bytes([lead, trail]) + after


def xml_value(text):
    return "".join("?" if ord(c) < 0x20 and c not in "\t\n\r" else c for c in text)


def main():
    sent = list(fields())
    records = b"".join(bytes([len(f)]) + f for f in sent)
    done = subprocess.run([sys.argv[1]], input=records, stdout=subprocess.PIPE, timeout=120, check=True)
    out, at, failures = done.stdout, 0, []
    for field in sent:
        written = []
        for _ in range(2):
            (n,) = struct.unpack_from("<I", out, at)
            written.append(out[at + 4:at + 4 + n])
            at += 4 + n
        try:
            whole = field.decode("gbk")
        except UnicodeDecodeError:
            whole = None
        for form, text in zip(("json", "xml"), written):
            try:
                if form == "json":
                    got = json.loads('"' + text.decode("gbk", errors="replace") + '"')
                else:
                    got = ET.fromstring("<a>" + text.decode("gbk", errors="replace") + "</a>").text or ""
            except (ValueError, ET.ParseError) as error:
                failures.append("%s %s: %r does not parse: %s" % (form, field.hex(), text, error))
                continue
            if whole is not None:
                want = whole if form == "json" else xml_value(whole)
                if got != want:
                    failures.append("%s %s: read back as %r, sent %r" % (form, field.hex(), got, want))
                plain = not any(b < 0x20 for b in field) and not any(c in whole for c in '"\\<>&')
                if plain and text != field:
                    failures.append("%s %s: written as %r" % (form, field.hex(), text))
    if at != len(out):
        failures.append("the filter wrote more than one answer per field")
    for line in failures[:20]:
        print(line)
    if failures:
        raise SystemExit("text escape: FAILED: %d of %d fields" % (len(failures), len(sent)))
    print("text escape: %d fields parse in both forms" % len(sent))


if __name__ == "__main__":
    main()

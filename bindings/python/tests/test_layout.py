"""The package's ctypes structures against the C compiler's layout of
include/sdk4200.h on this machine: a field at another offset would read
another field's bytes, silently."""

from __future__ import annotations

import ctypes
import os
import shutil
import struct
import subprocess
import tempfile
import unittest

from sdk4200 import _native

HEADER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "include", "sdk4200.h")
COMPILER = shutil.which("cc") or shutil.which("gcc")


def assertions(struct_name: str, structure: type) -> str:
    lines = ["_Static_assert(sizeof(%s) == %d, \"size\");" % (struct_name, ctypes.sizeof(structure))]
    for name, _ in structure._fields_:  # type: ignore[attr-defined]
        offset = getattr(structure, name).offset
        lines.append("_Static_assert(offsetof(%s, %s) == %d, \"%s\");" % (struct_name, name, offset, name))
    return "\n".join(lines)


@unittest.skipUnless(os.path.exists(HEADER) and COMPILER, "needs include/sdk4200.h and a C compiler")
class LayoutTest(unittest.TestCase):
    def test_the_event_and_options_structures_match_the_header(self) -> None:
        source = "#include <stddef.h>\n#include \"sdk4200.h\"\n%s\n%s\n" % (
            assertions("sdk4200_event", _native.EventStruct),
            assertions("sdk4200_options", _native.OptionsStruct),
        )
        # The format the puller unpacks events with reads each field of the structure.
        event = _native.EventStruct(1, 2, 3 << 40, 4, 5, 6, 7, 8)
        unpacked = struct.unpack_from(_native.EVENT_FORMAT, bytes(memoryview(event).cast("B")))
        self.assertEqual(unpacked, (1, 2, 3 << 40, 4, 5, 6, 7, 8))
        with tempfile.TemporaryDirectory() as scratch:
            path = os.path.join(scratch, "layout.c")
            with open(path, "w") as f:
                f.write(source)
            done = subprocess.run(
                [COMPILER, "-std=c11", "-fsyntax-only", "-I", os.path.dirname(HEADER), path],
                capture_output=True, text=True, timeout=60,
            )
        self.assertEqual(done.returncode, 0, done.stderr)


if __name__ == "__main__":
    unittest.main()

"""What the tests share: the simulator program on 127.0.0.1 and its data
file as the oracle.

The simulator is SDK4200_SIM (or sdk4200-sim in SDK_RELEASE_BUILD); the
library is found as the package finds it (SDK4200_LIB). Every wait is
bounded.
"""

from __future__ import annotations

import logging
import os
import queue
import re
import subprocess
import tempfile
import threading
import time
from typing import Dict, List, Optional

import sdk4200

WAIT_S = 10

# The package's warnings about the odd texts the tests send on purpose;
# a test that expects a record catches it with assertLogs.
logging.getLogger("sdk4200").addHandler(logging.NullHandler())

def simulator_path() -> str:
    path = os.environ.get("SDK4200_SIM")
    if not path and os.environ.get("SDK_RELEASE_BUILD"):
        path = os.path.join(os.environ["SDK_RELEASE_BUILD"], "sdk4200-sim")
    if not path or not os.access(path, os.X_OK):
        raise RuntimeError("set SDK4200_SIM to the simulator program (sdk4200-sim)")
    return path


# The data every test plays: Chinese texts in every text field, two models,
# and a CID text with what JSON and XML must escape (a bypass reports it).
DATA = """\
cid code=130 level=2 type=盗警 memo=盗窃报警
cid code=401 level=4 type=布撤防 memo=用户布撤防
cid code=570 level=4 type=旁"路" memo=防区"旁路"<&>\\
cid code=110 level=1 type=火警 memo=火灾报警
cid code=602 level=5 type=测试 memo=定时测试报告
machine id=1 ip=192.168.1.20 port=7000 commtype=1 model=standard areas=2 zones=16 name=一号仓库
machine id=3 ip=192.168.1.22 port=7001 commtype=2 model=gx204 areas=4 zones=32 name=营业大厅
"""


def parse_data(text: str) -> Dict[str, List[Dict[str, str]]]:
    """The simulator's data file as {"cid": [...], "machine": [...]}."""
    found: Dict[str, List[Dict[str, str]]] = {"cid": [], "machine": []}
    for line in text.splitlines():
        words = line.split()
        if words and words[0] in found:
            found[words[0]].append(dict(w.split("=", 1) for w in words[1:]))
    return found


class Lines:
    """The lines of one stream, read on a thread, searched with a bound."""

    def __init__(self, stream) -> None:
        self.seen: List[str] = []
        self.fresh: "queue.Queue[Optional[str]]" = queue.Queue()
        self.stream = stream
        self.reader = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self.reader.start()

    def close(self) -> None:
        """Once the writer has gone: the rest is read, then the pipe closed."""
        self.reader.join(WAIT_S)
        self.stream.close()

    def _read(self, stream) -> None:
        for raw in stream:
            self.fresh.put(raw.decode("utf-8", errors="replace").rstrip("\n"))
        self.fresh.put(None)

    def expect(self, pattern: str) -> str:
        """The first unmatched line matching pattern; it is used up."""
        deadline = time.monotonic() + WAIT_S
        regex = re.compile(pattern)
        while True:
            for i, line in enumerate(self.seen):
                if regex.search(line):
                    return self.seen.pop(i)
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no line matching %r; seen:\n  %s" % (pattern, "\n  ".join(self.seen[-10:])))
            try:
                line = self.fresh.get(timeout=left)
            except queue.Empty:
                continue
            if line is None:
                raise AssertionError(
                    "the stream ended without a line matching %r; seen:\n  %s" % (pattern, "\n  ".join(self.seen[-10:]))
                )
            self.seen.append(line)


class Simulator:
    """sdk4200-sim on 127.0.0.1 with a free port, quiet unless asked."""

    def __init__(self, *options: str, data: str = DATA) -> None:
        self.dir = tempfile.TemporaryDirectory(prefix="sdk4200-py-")
        data_file = os.path.join(self.dir.name, "data.txt")
        with open(data_file, "w", encoding="utf-8") as f:
            f.write(data)
        self.data = parse_data(data)
        args = [simulator_path(), "--port", "0", "--data", data_file, "--no-heartbeat-log", "--duration", "300"]
        if "--alarm-interval" not in options:
            args += ["--alarm-interval", "0"]
        if "--status-interval" not in options:
            args += ["--status-interval", "0"]
        self.process = subprocess.Popen(args + list(options), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.out = Lines(self.process.stdout)
        first = self.out.expect(r"^sdk4200-sim listening on 127\.0\.0\.1:\d+$")
        self.port = int(first.rsplit(":", 1)[1])
        self.log = Lines(self.process.stderr)

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.terminate()
        try:
            self.process.wait(timeout=WAIT_S)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.out.close()
        self.log.close()
        self.dir.cleanup()

    def __enter__(self) -> "Simulator":
        return self

    def __exit__(self, *exc: object) -> None:
        self.stop()


def next_of(client: sdk4200.Client, kind: type, timeout: float = WAIT_S):
    """The next event of kind, skipping others; fails after timeout."""
    deadline = time.monotonic() + timeout
    while True:
        left = deadline - time.monotonic()
        event = client.next_event(max(left, 0)) if left > 0 else None
        if event is None:
            raise AssertionError("no %s within %s s" % (kind.__name__, timeout))
        if isinstance(event, kind):
            return event

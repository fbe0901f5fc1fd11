"""A long run of the bridge at a steady rate, with the write-ahead log's
size sampled every second: not a test stage, a measurement.
Usage: bridge_soak.py BUILD_DIR WORK_DIR [SECONDS [RATE]]"""

import json
import os
import sys
import time

from bridge_harness import Bridge, Broker, Sim, Subscriber, stop_all, wait_until


def main():
    build, work = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    seconds = int(sys.argv[3]) if len(sys.argv) > 3 else 600
    rate = int(sys.argv[4]) if len(sys.argv) > 4 else 1000
    total = seconds * rate
    os.makedirs(work, exist_ok=True)
    outbox = os.path.join(work, "soak.db")
    for suffix in ("", "-wal", "-shm"):
        if os.path.exists(outbox + suffix):
            os.remove(outbox + suffix)
    broker = Broker(work, "soak-broker")
    sim = Sim(build, work, "soak-sim", ["--alarm-interval", "0", "--status-interval", "0", "--stream", str(total),
                                        "--stream-rate", str(rate)])
    sub = Subscriber(work, "soak-sub", broker.port, "soak/alarm/#")
    bridge = Bridge(build, work, "soak-bridge", ["--platform", "127.0.0.1:%d" % sim.port, "--broker",
                                                 "127.0.0.1:%d" % broker.port, "--outbox", outbox, "--prefix",
                                                 "soak", "--health-interval", "60"])
    largest, samples = 0, []
    try:
        end = time.monotonic() + seconds + 60
        while time.monotonic() < end and "sent the whole stream" not in sim.err_text():
            size = os.path.getsize(outbox + "-wal") if os.path.exists(outbox + "-wal") else 0
            largest = max(largest, size)
            samples.append(size)
            time.sleep(1)
        wait_until(lambda: sub.out_text().count("\n") >= total, 60, step=0.5)
    finally:
        stop_all(bridge, sim)
        sub.stop()
        broker.stop()
    # The stream's index wraps at 65,536 (area and zone): an alarm is told
    # by its epoch and number instead.
    got = set()
    for line in sub.out_text().split("\n")[:-1]:
        try:
            payload = json.loads(line.split(" ", 2)[2])
            got.add((payload.get("epoch"), payload["seq"]))
        except (ValueError, IndexError, KeyError):
            pass
    print("soak: %d s at %d alarms/s: %d of %d alarms arrived; write-ahead log: largest %.1f MB, last %.1f MB, "
          "median %.1f MB" % (seconds, rate, len(got), total, largest / 1e6, (samples or [0])[-1] / 1e6,
                              sorted(samples or [0])[len(samples) // 2] / 1e6))
    return 0 if len(got) == total else 1


if __name__ == "__main__":
    sys.exit(main())

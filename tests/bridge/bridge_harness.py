"""Processes for the bridge's tests: a Mosquitto broker with its own
configuration on a free loopback port, the simulator, the bridge and
mosquitto_sub subscribers. Every wait is bounded."""

import json
import os
import pwd
import signal
import socket
import subprocess
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(predicate, timeout, step=0.05):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


def port_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.2):
            return True
    except OSError:
        return False


class Process:
    def __init__(self, args, out, err, env=None):
        self.out_path, self.err_path = out, err
        # In the work folder, where the library writes its daily log.
        self.proc = subprocess.Popen(args, stdout=open(out, "wb"), stderr=open(err, "wb"),
                                     stdin=subprocess.DEVNULL, env=env, cwd=os.path.dirname(out))

    def running(self):
        return self.proc.poll() is None

    def stop(self, sig=signal.SIGTERM, timeout=10):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)
        return self.proc.returncode

    def err_text(self):
        with open(self.err_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def out_text(self):
        with open(self.out_path, "rb") as f:
            return f.read().decode("utf-8", "replace")


class Broker:
    """mosquitto with a configuration of its own; persistence keeps a
    subscriber's session and its queue across a restart."""

    def __init__(self, work, name, port=None, tls=None, persistence=False, password_file=None):
        self.work, self.name = work, name
        self.port = port or free_port()
        self.conf = os.path.join(work, name + ".conf")
        # Started as root, mosquitto would drop to its own user, which
        # cannot read the test's files: it stays the user it was started as.
        lines = ["user " + pwd.getpwuid(os.geteuid()).pw_name,
                 "listener %d 127.0.0.1" % self.port,
                 "allow_anonymous false\npassword_file " + password_file if password_file else "allow_anonymous true",
                 "max_queued_messages 0", "max_inflight_messages 0"]
        if persistence:
            lines += ["persistence true", "persistence_location %s/" % work,
                      "persistence_file %s.db" % name, "autosave_interval 0"]
        else:
            lines += ["persistence false"]
        if tls:
            lines += ["cafile " + tls["ca"], "certfile " + tls["cert"], "keyfile " + tls["key"]]
            if tls.get("require_certificate"):
                lines += ["require_certificate true"]
        with open(self.conf, "w") as f:
            f.write("\n".join(lines) + "\n")
        self.proc = None
        self.start()

    def start(self):
        self.proc = Process(["mosquitto", "-c", self.conf], os.path.join(self.work, self.name + ".out"),
                            os.path.join(self.work, self.name + ".log"))
        if not wait_until(lambda: port_open(self.port) or not self.proc.running(), 10):
            raise RuntimeError("the broker did not start: " + self.proc.err_text())
        if not self.proc.running():
            raise RuntimeError("the broker did not start: " + self.proc.err_text())

    def stop(self):
        if self.proc:
            self.proc.stop()


class Sim(Process):
    def __init__(self, build, work, name, args, port=0):
        self.name = name
        super().__init__([os.path.join(build, "sdk4200-sim"), "--port", str(port), "--no-heartbeat-log"] + args,
                         os.path.join(work, name + ".out"), os.path.join(work, name + ".err"))
        if not wait_until(lambda: "listening on" in self.out_text() or not self.running(), 5):
            raise RuntimeError("the simulator did not start")
        line = self.out_text().splitlines()[0]
        self.port = int(line.rsplit(":", 1)[1])


class Bridge(Process):
    def __init__(self, build, work, name, args, env=None):
        self.name = name
        super().__init__([os.path.join(build, "sdk4200-bridge")] + args, os.path.join(work, name + ".out"),
                         os.path.join(work, name + ".err"), env)

    def log_has(self, text, timeout):
        return wait_until(lambda: text in self.err_text(), timeout)


class Subscriber(Process):
    """mosquitto_sub printing "retain topic payload" per message."""

    def __init__(self, work, name, port, topic, extra=()):
        self.name = name
        super().__init__(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(port), "-t", topic, "-q", "1",
                          "-F", "%r %t %p"] + list(extra),
                         os.path.join(work, name + ".out"), os.path.join(work, name + ".err"))
        time.sleep(0.3)

    def messages(self):
        """(retained, topic, payload as JSON or None) per whole line."""
        out = []
        text = self.out_text()
        for line in text.split("\n")[:-1]:
            parts = line.split(" ", 2)
            if len(parts) < 3:
                continue
            try:
                payload = json.loads(parts[2])
            except ValueError:
                payload = None
            out.append((parts[0] == "1", parts[1], payload))
        return out

    def on(self, topic_start):
        return [m for m in self.messages() if m[1].startswith(topic_start)]


def stop_all(*things):
    """Stops each in turn (None is skipped)."""
    for t in things:
        if t:
            t.stop()


def publish(port, topic, payload, extra=()):
    subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(port), "-t", topic, "-m", payload, "-q", "1"] +
                   list(extra), check=True, timeout=10)


def stream_index(alarm):
    """The simulator's numbered stream: entry i has area i / 256 and zone i % 256."""
    return alarm["partcode"] * 256 + alarm["guardcode"]


def first_occurrences(values):
    seen, order, dups = set(), [], 0
    for v in values:
        if v in seen:
            dups += 1
        else:
            seen.add(v)
            order.append(v)
    return order, dups

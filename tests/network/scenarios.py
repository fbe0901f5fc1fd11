"""The library over a real network: partitions, a half-open link, loss, delay,
one-way paths and flapping, between the platform simulator and a host of the
library (host_agent.py), each in a namespace of its own (netlab.py).

  scenarios.py --build DIR [--full] [NAME...]

runs the named scenarios (all by default) in parallel, each in its own lab,
prints each one's figures and fails when any check fails: a message lost,
doubled or out of order, a bound broken, a thread or descriptor left. The
short form (the default) is what the test command runs; --full runs the long
forms and prints the figures that docs/reliability-network.md quotes.
"""

import argparse
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import netlab  # noqa: E402

PORT = 4200
STALL_S = 5.0  # a request's send gives up after 5 s without progress
SILENCE = (18.0, 21.0)  # the link closes this long after its last accepted header
SUPERVISOR_RECONNECT_S = 18.0 + 6.0 + 3.0  # a retry period, a connect's time-out, a check's step
# Room for scheduling on a loaded 2-core machine; never a speed figure. A late
# callback for the last message shortens the measured silence: EARLY_S allows for it.
SLACK_S = 1.5
EARLY_S = 1.0


class Failure(AssertionError):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)


def percentile(values, p):
    if not values:
        return None
    v = sorted(values)
    return v[min(len(v) - 1, int(round(p / 100.0 * (len(v) - 1))))]


class Run:
    """One lab: the simulator in "platform", the host agent in "host"."""

    def __init__(self, name, build, stream, rate, delays=None, auto=1, host="agent"):
        self.build = build
        self.name = name
        self.tmp = tempfile.mkdtemp(prefix="net-%s-" % name)
        self.lab = netlab.Lab(name, ["host", "platform"], delays=delays)
        self.events = []
        self.cond = threading.Condition()
        self.stream, self.rate = stream, rate
        self.sim = None
        self.start_sim()
        env = dict(os.environ, SDK4200_LOG_DIR=self.tmp)
        if host == "monitor":
            # sdk4200-monitor connects by itself; its JSON lines are stamped as they arrive.
            argv = [os.path.join(build, "sdk4200-monitor"), "--json", "--filter", "alarm,system", "--timeout", "5",
                    self.lab.addr("platform"), str(PORT)]
            if auto:
                argv.insert(1, "--auto-reconnect")
        else:
            argv = [sys.executable, os.path.join(HERE, "host_agent.py"), os.path.join(build, "libSDK4200Client.so"),
                    str(auto)]
        self.agent = self.lab.spawn("host", argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                    stderr=open(os.path.join(self.tmp, "host.err"), "w"), cwd=self.tmp, env=env,
                                    text=True, bufsize=1)
        self.monitor = host == "monitor"
        threading.Thread(target=self._read, daemon=True).start()
        if not self.monitor:
            self.wait(lambda: self.find("init"), 10, "the agent's init")

    def start_sim(self):
        log = os.path.join(self.tmp, "sim.out")
        argv = [os.path.join(self.build, "sdk4200-sim"), "--bind", self.lab.addr("platform"), "--port", str(PORT),
                "--alarm-interval", "0", "--status-interval", "0", "--no-heartbeat-log", "--nodelay",
                "--replace-client", "--stream", str(self.stream), "--stream-rate", str(self.rate)]
        self.sim = self.lab.spawn("platform", argv, stdout=open(log, "a"),
                                  stderr=open(os.path.join(self.tmp, "sim.err"), "a"))
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            with open(log) as f:
                if f.read().count("listening") >= 1:
                    return
            time.sleep(0.05)
        raise Failure("the simulator did not listen")

    def kill_sim(self):
        self.sim.kill()
        self.sim.wait(10)
        with open(os.path.join(self.tmp, "sim.out"), "w"):
            pass

    def _read(self):
        for line in self.agent.stdout:
            try:
                ev = json.loads(line)
            except ValueError:
                ev = {"ev": "garbled"} if self.monitor else None
            if ev is None:
                continue
            if self.monitor:
                ev = self._from_monitor(ev)
            with self.cond:
                self.events.append(ev)
                self.cond.notify_all()
        with self.cond:
            self.events.append({"ev": "exit", "t": time.monotonic()})
            self.cond.notify_all()

    @staticmethod
    def _from_monitor(m):
        t = time.monotonic()
        kind = m.get("message")
        if kind == "system":
            return {"ev": "system", "t": t, "status": m.get("status")}
        if kind == "alarm":
            return {"ev": "alarm", "t": t, "seq": m.get("partcode", 0) * 256 + m.get("guardcode", 0)}
        if kind == "unparsed" or "ev" in m:
            return {"ev": "garbled", "t": t}
        return {"ev": "answer", "t": t, "kind": kind}

    def proc_stats(self):
        """Threads (the library's by name) and descriptors of the host process, read from outside."""
        base = "/proc/%d" % self.agent.pid
        names = []
        for task in os.listdir(base + "/task"):
            try:
                with open("%s/task/%s/comm" % (base, task)) as f:
                    name = f.read().strip()
            except OSError:
                continue
            if name.startswith("sdk4200-") and name != "sdk4200-monitor":
                names.append(name)
        return {"lib_threads": sorted(names), "fds": len(os.listdir(base + "/fd"))}

    def cmd(self, line):
        self.agent.stdin.write(line + "\n")
        self.agent.stdin.flush()

    def find(self, ev, after=0.0, **fields):
        return [e for e in self.events if e["ev"] == ev and e["t"] >= after
                and all(e.get(k) == v for k, v in fields.items())]

    def wait(self, pred, timeout, what):
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                got = pred()
                if got:
                    return got
                if self.events and self.events[-1]["ev"] == "exit":
                    # A crashed host says so at once, not as a wait that timed out.
                    raise Failure("%s: the host ended first (exit status %s)" % (what, self.agent.wait(10)))
                left = deadline - time.monotonic()
                if left <= 0:
                    raise Failure("%s: not within %.0f s" % (what, timeout))
                self.cond.wait(min(left, 0.5))

    def connect(self):
        n = len(self.find("connect"))
        self.cmd("connect %s %d 5" % (self.lab.addr("platform"), PORT))
        ev = self.wait(lambda: self.find("connect")[n:], 15, "connect")[0]
        check(ev["rc"] == 1, "connect failed")

    def stats(self):
        n = len(self.find("stats"))
        self.cmd("stats")
        return self.wait(lambda: self.find("stats")[n:], 10, "stats")[0]

    def wait_status(self, status, after, timeout, what):
        return self.wait(lambda: self.find("system", after=after, status=status), timeout, what)[0]

    def alarms(self, after=0.0, before=float("inf")):
        return [e for e in self.events if e["ev"] == "alarm" and after <= e["t"] < before]

    def wait_alarms(self, count, after, timeout, what):
        self.wait(lambda: len(self.alarms(after)) >= count, timeout, what)

    def heal_and_wait_back(self):
        """Heals every fault and waits for the supervisor's link; returns (t_heal, t_back)."""
        t_heal = time.monotonic()
        self.lab.heal()
        back = self.wait_status(1, t_heal, SUPERVISOR_RECONNECT_S + SLACK_S, "status 1 after the heal")["t"]
        return t_heal, back

    def wait_stream_end(self, after, what, timeout=120):
        self.wait(lambda: self.alarms(after) and self.alarms(after)[-1]["seq"] == self.stream - 1, timeout, what)

    def finish(self):
        """Disconnect, uninit, and the agent's end; returns the stats after uninit."""
        n = len(self.find("disconnect"))
        self.cmd("disconnect")
        ev = self.wait(lambda: self.find("disconnect")[n:], 10, "disconnect")[0]
        check(ev["ms"] < 3000, "disconnect took %.0f ms" % ev["ms"])
        self.cmd("quit")
        self.wait(lambda: self.find("exit"), 20, "the agent's end")
        ev = self.find("uninit")
        check(ev and ev[0]["ms"] < 3000, "uninit took too long or did not return")
        last = self.find("stats")[-1]
        check(not last["lib_threads"], "library threads left after uninit: %s" % last["lib_threads"])
        return last

    def log_reasons(self):
        """The "link ended: WHY" lines of the library's log."""
        reasons = []
        for f in os.listdir(self.tmp):
            if f.endswith(".log"):
                with open(os.path.join(self.tmp, f), encoding="gbk", errors="replace") as fh:
                    for line in fh:
                        if "link ended: " in line:
                            reasons.append(line.split("link ended: ", 1)[1].strip())
        return reasons

    def __enter__(self):
        return self

    def __exit__(self, kind, _value, _tb):
        # A failed run keeps its files (the simulator's and the library's logs).
        self.close(keep=kind is not None and issubclass(kind, Failure))
        return False

    def close(self, keep=False):
        if self.lab is None:
            return
        try:
            if self.agent.poll() is None:
                self.agent.stdin.close()
        except OSError:
            pass
        self.lab.close()
        self.lab = None
        if keep:
            print("  [%s] files kept in %s" % (self.name, self.tmp))
        else:
            shutil.rmtree(self.tmp, ignore_errors=True)


def check_history(run, restarts=False, open_end=False):
    """What every scenario must show: statuses alternate 1, 0, 1, ... and end in 0;
    nothing between a status 0 and the next status 1; per link the stream's
    numbers contiguous; across links only forward (unless the platform was
    restarted). Returns the links: [(up, down, [seq...])]."""
    links, current = [], None
    for e in run.events:
        if e["ev"] == "system" and e.get("status") in (0, 1):
            if e["status"] == 1:
                check(current is None, "status 1 twice without a status 0 between (t=%.1f)" % e["t"])
                current = (e["t"], [])
            else:
                check(current is not None, "status 0 without a link up (t=%.1f)" % e["t"])
                links.append((current[0], e["t"], current[1]))
                current = None
        elif e["ev"] in ("alarm", "answer"):
            check(current is not None, "a message (%s) while no link was up (t=%.1f)" % (e["ev"], e["t"]))
            if e["ev"] == "alarm":
                current[1].append(e["seq"])
        elif e["ev"] == "garbled":
            raise Failure("a message that is not JSON")
    if current is not None:
        check(open_end, "the last link never reported its end")
        links.append((current[0], None, current[1]))
    last = None
    for up, _down, seqs in links:
        for a, b in zip(seqs, seqs[1:]):
            check(b == a + 1, "link up at %.1f: %d followed by %d" % (up, a, b))
        if seqs and last is not None and not restarts:
            check(seqs[0] > last, "a link began at %d after %d had arrived" % (seqs[0], last))
        if seqs:
            last = seqs[-1]
    return links


def requests_within(run, after, before, bound):
    reqs = [e for e in run.find("req", after=after) if e["t"] < before]
    worst = max((e["ms"] for e in reqs), default=0.0)
    check(worst <= bound * 1000, "a request took %.0f ms (bound %.1f s)" % (worst, bound))
    return len(reqs), worst


def last_rx_before(run, t):
    rx = [e["t"] for e in run.events if e["ev"] in ("alarm", "answer") and e["t"] < t]
    return rx[-1] if rx else None


def silence_close(run, down):
    """The status 0 came 18-21 s after the last message."""
    last = last_rx_before(run, down)
    after = down - last
    check(SILENCE[0] - EARLY_S <= after <= SILENCE[1] + SLACK_S,
          "status 0 came %.1f s after the last message (bound %.0f-%.0f s)" % (after, *SILENCE))
    return after


def check_flat(now, before):
    """The library's threads (by name) and the host's descriptors are as they were."""
    def pair(stats):
        return stats["lib_threads"], stats["fds"]
    check(pair(now) == pair(before), "threads %s and %d descriptors, were %s and %d" % (*pair(now), *pair(before)))


def final_stream(run, links):
    """The last link carried everything the platform sent on it, up to the stream's end."""
    seqs = links[-1][2]
    check(seqs and seqs[-1] == run.stream - 1, "the last link ended the stream at %s, not %d"
          % (seqs[-1] if seqs else None, run.stream - 1))
    return len(seqs)


# -- scenarios -----------------------------------------------------------------


def partition(build, full):
    """1: cut both ways longer than the silence limit, heal, the link comes back."""
    cut_s = 30.0 if full else 23.0
    rate = 50
    with Run("part", build, stream=int(rate * (cut_s + 12)), rate=rate) as r:
        r.connect()
        r.cmd("poll 1000")
        r.wait_alarms(2 * rate, 0, 20, "alarms before the cut")
        up_stats = r.stats()
        t_cut = time.monotonic()
        r.lab.cut("host", "platform")
        down = r.wait_status(0, t_cut, SILENCE[1] + 5, "status 0 after the cut")["t"]
        after = silence_close(r, down)
        # The host's own connect while the supervisor's attempts fail: it keeps to its time-out.
        n = len(r.find("connect"))
        r.cmd("connect %s %d 3" % (r.lab.addr("platform"), PORT))
        ev = r.wait(lambda: r.find("connect")[n:], 3 + 6 + 10, "the host's connect in the partition")[0]
        check(ev["rc"] == 0, "a connect in the partition succeeded")
        check(ev["ms"] <= (3 + SLACK_S) * 1000, "a connect with a 3 s time-out took %.0f ms" % ev["ms"])
        time.sleep(max(0.0, t_cut + cut_s - time.monotonic()))
        n_req, worst = requests_within(r, t_cut, time.monotonic(), STALL_S + SLACK_S)
        t_heal, back = r.heal_and_wait_back()
        r.wait_stream_end(back, "the stream's end after the heal")
        check_flat(r.stats(), up_stats)
        r.finish()
        links = check_history(r)
        check(len(links) == 2, "%d links, not 2" % len(links))
        final_stream(r, links)
        return {"cut_s": cut_s, "status0_after_last_message_s": round(after, 1),
                "back_after_heal_s": round(back - t_heal, 1), "requests_in_cut": n_req,
                "slowest_request_ms": round(worst, 1), "connect_in_cut_ms": round(ev["ms"]),
                "ended": r.log_reasons()}


def half_open(build, full):
    """2: the platform's machine vanishes (everything dropped, no reset), a new one comes up."""
    cut_s = 30.0 if full else 23.0
    rate = 50
    with Run("half", build, stream=rate * 10, rate=rate) as r:
        r.connect()
        r.cmd("poll 1000")
        r.wait_alarms(2 * rate, 0, 20, "alarms before the cut")
        up_stats = r.stats()
        t_cut = time.monotonic()
        r.lab.cut("host", "platform")
        r.kill_sim()  # its close never reaches the host
        r.start_sim()
        down = r.wait_status(0, t_cut, SILENCE[1] + 5, "status 0 after the cut")["t"]
        after = silence_close(r, down)
        time.sleep(max(0.0, t_cut + cut_s - time.monotonic()))
        n_req, worst = requests_within(r, t_cut, time.monotonic(), STALL_S + SLACK_S)
        t_heal, back = r.heal_and_wait_back()
        r.wait_stream_end(back, "the new platform's whole stream")
        check_flat(r.stats(), up_stats)
        r.finish()
        links = check_history(r, restarts=True)
        check(len(links) == 2, "%d links, not 2" % len(links))
        check(links[-1][2][0] == 0, "the new platform's stream began at %d" % links[-1][2][0])
        final_stream(r, links)
        return {"cut_s": cut_s, "status0_after_last_message_s": round(after, 1),
                "back_after_heal_s": round(back - t_heal, 1), "requests_in_cut": n_req,
                "slowest_request_ms": round(worst, 1), "ended": r.log_reasons()}


def monitor_partition(build, full):
    """1 with sdk4200-monitor as the host: it rides out the partition and ends cleanly."""
    cut_s = 30.0 if full else 23.0
    rate = 50
    with Run("mon", build, stream=int(rate * (cut_s + 12)), rate=rate, host="monitor") as r:
        r.wait_status(1, 0, 15, "the monitor's connected message")
        r.wait_alarms(2 * rate, 0, 20, "alarms before the cut")
        up_stats = r.proc_stats()
        t_cut = time.monotonic()
        r.lab.cut("host", "platform")
        down = r.wait_status(0, t_cut, SILENCE[1] + 5, "status 0 after the cut")["t"]
        after = silence_close(r, down)
        time.sleep(max(0.0, t_cut + cut_s - time.monotonic()))
        t_heal, back = r.heal_and_wait_back()
        r.wait_stream_end(back, "the stream's end after the heal")
        check_flat(r.proc_stats(), up_stats)
        r.cmd("quit")
        try:
            rc = r.agent.wait(timeout=10)
        except subprocess.TimeoutExpired:
            raise Failure("the monitor did not end within 10 s of quit")
        check(rc == 0, "the monitor ended with status %d" % rc)
        links = check_history(r, open_end=True)
        check(len(links) == 2, "%d links, not 2" % len(links))
        final_stream(r, links)
        return {"cut_s": cut_s, "status0_after_last_message_s": round(after, 1),
                "back_after_heal_s": round(back - t_heal, 1), "ended": r.log_reasons()}


def slow_host(build, full):
    """2c: half-open while a slow host still works through what arrived: the close must
    not drop what the library holds for it."""
    del full
    count, slow_ms = 1500, 25
    with Run("slow", build, stream=count, rate=0) as r:
        r.connect()
        r.cmd("slow %d" % slow_ms)
        # The whole stream is in the library or the host's kernel before the cut.
        r.wait(lambda: "sent the whole stream" in open(os.path.join(r.tmp, "sim.err")).read(), 60,
               "the simulator's whole stream")
        t_cut = time.monotonic()
        r.lab.cut("host", "platform")
        down = r.wait_status(0, t_cut, count * slow_ms / 1000.0 + SILENCE[1] + 10, "status 0 after the cut")["t"]
        last = last_rx_before(r, down)
        r.cmd("slow 0")
        # The platform serves the link that comes back after the heal (its old
        # connection, stalled on a full window, is not what it waits for).
        _, back = r.heal_and_wait_back()
        r.cmd("poll 1000")
        r.wait(lambda: [e for e in r.find("answer", after=back) if e.get("kind") == "machinelist"], 15,
               "an answer on the link that came back")
        r.cmd("poll 0")
        r.finish()
        links = check_history(r)
        check(len(links) == 2, "%d links, not 2" % len(links))
        seqs = links[0][2]
        check(seqs == list(range(count)), "the host got %d of the %d entries sent before the cut (last %s)"
              % (len(seqs), count, seqs[-1] if seqs else None))
        check(down - last <= SILENCE[1] + SLACK_S, "status 0 came %.1f s after the last message" % (down - last))
        return {"entries": count, "callback_ms": slow_ms, "status0_after_cut_s": round(down - t_cut, 1),
                "status0_after_last_message_s": round(down - last, 1), "ended": r.log_reasons()}


def flood_stall(build, full):
    """2b: half-open while the host keeps sending: a send stalls, the link ends at the stall limit."""
    del full
    rate = 20
    with Run("stall", build, stream=rate * 40, rate=rate) as r:
        r.connect()
        r.wait_alarms(rate, 0, 20, "alarms before the cut")
        t_cut = time.monotonic()
        r.lab.cut("host", "platform")
        r.cmd("poll 1")
        down = r.wait_status(0, t_cut, SILENCE[1] + 5, "status 0 after the cut")["t"]
        r.cmd("poll 0")
        n_req, worst = requests_within(r, t_cut, down + 1, STALL_S + SLACK_S)
        reasons = r.log_reasons()
        r.lab.heal()
        r.wait_status(1, down, SUPERVISOR_RECONNECT_S + 6 + SLACK_S, "status 1 after the heal")
        r.wait_stream_end(0.0, "the stream's end")
        r.finish()
        links = check_history(r)
        final_stream(r, links)
        return {"status0_after_cut_s": round(down - t_cut, 1), "requests_in_cut": n_req,
                "slowest_request_ms": round(worst, 1), "ended": reasons}


def one_way(build, full, src, dst, name):
    """5: one direction dropped: the library must close the link and come back after the heal."""
    del full
    rate = 50
    with Run(name, build, stream=rate * 45, rate=rate) as r:
        r.connect()
        r.cmd("poll 1000")
        r.wait_alarms(2 * rate, 0, 20, "alarms before the cut")
        t_cut = time.monotonic()
        r.lab.cut_one_way(src, dst)
        down = r.wait_status(0, t_cut, SILENCE[1] + 10, "status 0 after the one-way cut")["t"]
        after = silence_close(r, down)
        last = last_rx_before(r, down)
        n_req, worst = requests_within(r, t_cut, down, STALL_S + SLACK_S)
        time.sleep(2)
        t_heal, back = r.heal_and_wait_back()
        r.wait_stream_end(back, "the stream's end")
        r.finish()
        links = check_history(r)
        check(len(links) == 2, "%d links, not 2" % len(links))
        final_stream(r, links)
        return {"dropped": "%s->%s" % (src, dst), "messages_after_cut_s": round(last - t_cut, 1),
                "status0_after_last_message_s": round(after, 1), "back_after_heal_s": round(back - t_heal, 1),
                "requests_in_cut": n_req, "slowest_request_ms": round(worst, 1), "ended": r.log_reasons()}


def flapping(build, full):
    """6: partitions of 2-25 s, at random in the full form, a fixed mix in the short one."""
    seed = int(os.environ.get("NET_SEED", time.time()))
    rng = random.Random(seed)
    print("flapping: NET_SEED=%d replays these flaps" % seed, file=sys.stderr)
    cuts = [rng.uniform(2, 25) for _ in range(20)] if full else [3, 22, 9, 24, 2]
    rate = 20
    with Run("flap", build, stream=10 ** 7, rate=rate) as r:
        r.connect()
        r.wait_alarms(rate, 0, 20, "alarms before the first cut")
        base = r.stats()
        flaps = []
        for i, cut_s in enumerate(cuts):
            t_cut = time.monotonic()
            flaps.append([round(cut_s, 1), t_cut])
            r.lab.cut("host", "platform")
            time.sleep(cut_s)
            r.lab.heal()
            # The link carries again: new alarms arrive (on the same link, or on a new one
            # when the silence limit closed it, which after a cut of more than about 13 s it
            # may do even after the heal: TCP's backoff leaves the path unused until then).
            r.wait_alarms(1, time.monotonic(), SILENCE[1] + SUPERVISOR_RECONNECT_S + SLACK_S,
                          "alarms after flap %d" % i)
            # ... and threads and descriptors are as at the start.
            now = r.stats()
            check(now["lib_threads"] == base["lib_threads"] and now["fds"] == base["fds"],
                  "after flap %d: threads %s fds %d, at the start %s %d"
                  % (i, now["lib_threads"], now["fds"], base["lib_threads"], base["fds"]))
            time.sleep(rng.uniform(1, 4))
        r.finish()
        links = check_history(r)
        # Per cut: its length, and when the status 0 it caused came (from the cut), or None.
        # A close comes before the next cut: the loop waits for alarms on a link again.
        starts = [f[1] for f in flaps] + [links[-1][1]]
        for k, f in enumerate(flaps):
            downs = [d for _up, d, _s in links if starts[k] <= d < starts[k + 1]]
            f[1] = round(downs[0] - starts[k], 1) if downs else None
        return {"seed": seed, "flaps": flaps, "links": len(links), "ended": r.log_reasons()}


def steady(build, full, name, loss=0, delay=None):
    """3 and 4: a steady stream through loss or delay; the link holds, nothing lost."""
    secs = 120 if full else 20
    rate = 200
    delays = {"host": delay} if delay else None
    with Run(name, build, stream=rate * (secs + 5), rate=rate, delays=delays) as r:
        r.connect()
        r.wait_alarms(rate, 0, 20, "alarms before the fault")
        if loss:
            r.lab.loss("host", "platform", loss)
        t0 = time.monotonic()
        r.cmd("poll 200")
        time.sleep(secs)
        t1 = time.monotonic()
        r.cmd("poll 0")
        r.lab.heal()
        downs = r.find("system", after=t0, status=0)
        closes = len(downs)
        # A close under loss only where TCP carried nothing for the silence limit.
        quiet = [d["t"] - (last_rx_before(r, d["t"]) or t0) for d in downs]
        check(all(q >= SILENCE[0] - EARLY_S for q in quiet),
              "a link closed %s s after its last message" % [round(q, 1) for q in quiet])
        if not full or not closes:
            check(closes == 0, "the link was closed under %s" % name)
            r.wait_stream_end(0.0, "the stream's end", 60)
        if not closes:
            # Every request went out on the one link: each gets its answer.
            def answered():
                n_ans = len([e for e in r.find("answer") if e.get("kind") == "machinelist"])
                return n_ans >= len(r.find("req"))
            r.wait(answered, 120, "an answer to each of %d machine-list requests" % len(r.find("req")))
            n_ans = len([e for e in r.find("answer") if e.get("kind") == "machinelist"])
            check(n_ans == len(r.find("req")), "%d answers to %d requests" % (n_ans, len(r.find("req"))))
        r.finish()
        links = check_history(r)
        got = r.alarms(t0, t1)
        reqs = [e for e in r.find("req") if t0 <= e["t"] < t1 and e["rc"] == 1]
        answers = [e for e in r.find("answer", after=t0) if e.get("kind") == "machinelist"]
        rtt = [(a["t"] - q["t"]) * 1000 for q, a in zip(reqs, answers)] if not closes else []
        # Against the simulator's schedule (each link's entries rate-paced from its first),
        # from the link's earliest arrival: what the path adds beyond its best case.
        lateness = []
        for up, down, _seqs in links:
            late = [e["t"] - e["seq"] / rate for e in got if up <= e["t"] and (down is None or e["t"] <= down)]
            lateness += [(x - min(late)) * 1000 for x in late] if late else []
        return {"secs": secs, "loss_pct": loss, "delay": delay, "closes": closes,
                "quiet_before_close_s": [round(q, 1) for q in quiet], "links": len(links),
                "alarms_per_s": round(len(got) / (t1 - t0), 1),
                "rtt_ms_p50": percentile(rtt, 50), "rtt_ms_p99": percentile(rtt, 99),
                "alarm_lateness_ms_p50": percentile(lateness, 50),
                "alarm_lateness_ms_p99": percentile(lateness, 99), "ended": r.log_reasons()}


SCENARIOS = {
    "partition": partition,
    "half-open": half_open,
    "monitor": monitor_partition,
    "send-stall": flood_stall,
    "slow-host": slow_host,
    "one-way-up": lambda b, f: one_way(b, f, "host", "platform", "owup"),
    "one-way-down": lambda b, f: one_way(b, f, "platform", "host", "owdn"),
    "flapping": flapping,
    "clean": lambda b, f: steady(b, f, "clean"),
    "loss-5": lambda b, f: steady(b, f, "loss5", loss=5),
    "loss-30": lambda b, f: steady(b, f, "loss30", loss=30),
    "delay": lambda b, f: steady(b, f, "delay", delay="LR200+50"),
}
SHORT = ["partition", "half-open", "monitor", "send-stall", "slow-host", "one-way-up", "one-way-down", "flapping",
         "clean", "loss-5", "delay"]


def round_floats(d):
    return {k: (round(v, 1) if isinstance(v, float) else v) for k, v in d.items()}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--full", action="store_true")
    ap.add_argument("--one", help=argparse.SUPPRESS)
    ap.add_argument("--out", help=argparse.SUPPRESS)
    ap.add_argument("names", nargs="*")
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    if a.one:
        try:
            result = {"ok": True, "figures": round_floats(SCENARIOS[a.one](build, a.full))}
        except Failure as e:
            result = {"ok": False, "error": str(e)}
        with open(a.out, "w") as f:
            json.dump(result, f)
        return 0
    names = a.names or (list(SCENARIOS) if a.full else SHORT)
    for n in names:
        if n not in SCENARIOS:
            ap.error("no scenario %s (there are %s)" % (n, ", ".join(SCENARIOS)))
    outdir = tempfile.mkdtemp(prefix="net-results-")
    procs = {}
    start = time.monotonic()
    for n in names:
        procs[n] = subprocess.Popen([sys.executable, __file__, "--build", build, "--one", n,
                                     "--out", os.path.join(outdir, n + ".json")] + (["--full"] if a.full else []))
    failed = []
    try:
        collect(procs, outdir, failed)
    finally:
        for p in procs.values():
            if p.poll() is None:
                p.terminate()
        for p in procs.values():
            try:
                p.wait(timeout=30)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(outdir, ignore_errors=True)
    print("%d scenarios in %.0f s, %d failed" % (len(names), time.monotonic() - start, len(failed)))
    return 1 if failed else 0


def collect(procs, outdir, failed):
    for n, p in procs.items():
        try:
            p.wait(timeout=1800)
        except subprocess.TimeoutExpired:
            p.terminate()
            p.wait(30)
        path = os.path.join(outdir, n + ".json")
        result = json.load(open(path)) if os.path.exists(path) else {"ok": False, "error": "no result (exit %s)"
                                                                     % p.returncode}
        if result["ok"]:
            print("%-13s ok   %s" % (n, json.dumps(result["figures"], ensure_ascii=False)))
        else:
            failed.append(n)
            print("%-13s FAIL %s" % (n, result["error"]))


if __name__ == "__main__":
    sys.exit(main())

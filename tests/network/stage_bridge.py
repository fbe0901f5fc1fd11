"""The bridge over a real network: the platform simulator, the bridge and a
Mosquitto broker (with its subscriber) each in a namespace of its own,
joined by netlab's router, and the links between them cut and healed.

  broker    the bridge <-> broker path cut while 100 alarms/s flow, healed
  restart   the same, with the broker restarted during the cut
  platform  the bridge <-> platform path cut past the library's silence limit
  isolated  both at once: the bridge's own network gone

Each shows: every alarm the library delivered reaches the subscriber, in
order (repeats counted), the outbox within its cap, PREFIX/link telling the
truth (the broker's last will while the bridge is cut off), the bridge's
descriptors and threads back where they were, a SIGTERM ending the bridge
promptly while the broker cannot be reached. The scenarios run in
parallel, each in a lab of its own. Failures are checks, never speed.

Usage: stage_bridge.py --build RELEASE_BUILD [--work DIR] [--full] [--only NAME,...]
It builds the bridge there first (scripts/build-bridge.sh, which installs
its packages); the work folder defaults to SDK_TEST_OUT/network-bridge.
"""

import json
import os
import signal
import sqlite3
import subprocess
import sys
import threading
import time

sys.dont_write_bytecode = True  # nothing written into the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "bridge"))

import netlab  # noqa: E402
from bridge_harness import Process, first_occurrences, stream_index, wait_until  # noqa: E402

RATE = 100
PREFIX = "s7"
BROKER_PORT = 1883
PLATFORM_PORT = 4200
CAP = 1000  # well below the alarms of one cut, so that the cap's rules are met
# The library's silence limit: 18 to 21 s after the last packet.
SILENCE = (18.0, 21.0)
# After a failed try the library tries again 18 s later, and a try waits up
# to 6 s: the link is back at most one try, one wait and a check period
# after the heal.
RECONNECT_S = 18.0 + 6.0 + 3.0


class Failed(Exception):
    pass


class Scenario:
    """One lab with the three parties and the processes in it."""

    def __init__(self, build, work, name, full):
        self.build, self.name, self.full = build, name, full
        self.work = os.path.join(work, name)
        os.makedirs(self.work, exist_ok=True)
        for f in os.listdir(self.work):
            os.remove(os.path.join(self.work, f))
        self.failures, self.figures, self.notes = [], {}, []
        self.lab = None
        self.broker = self.sim = self.sub = self.bridge = None
        self.outbox = os.path.join(self.work, "outbox.db")
        self.samples = []  # (time, entries, entries that are not alarms)
        self._sampling = False
        self.t0 = time.time()

    # -- checks and logs ---------------------------------------------------
    def check(self, ok, what):
        if not ok:
            self.failures.append(what)
        return ok

    def require(self, ok, what):
        if not ok:
            raise Failed(what)

    def say(self, text):
        print("   [%s %6.1f s] %s" % (self.name, time.time() - self.t0, text), flush=True)

    # -- parties -----------------------------------------------------------
    def in_ns(self, party, args, name, env=None):
        return Process(self.lab.exec_argv(party, args), os.path.join(self.work, name + ".out"),
                       os.path.join(self.work, name + ".err"), env)

    def start_broker(self):
        conf = os.path.join(self.work, "broker.conf")
        with open(conf, "w") as f:
            # Persistence keeps the subscriber's session and its queue
            # across a restart of the broker.
            f.write("user root\nlistener %d\nallow_anonymous true\nmax_queued_messages 0\n"
                    "max_inflight_messages 0\npersistence true\npersistence_location %s/\n"
                    "persistence_file broker.db\nautosave_interval 0\n" % (BROKER_PORT, self.work))
        self.broker = self.in_ns("broker", ["mosquitto", "-c", conf], "broker")
        self.require(wait_until(lambda: "running" in self.broker.err_text() + self.broker.out_text() or not self.broker.running(), 15),
                     "the broker starts")
        self.require(self.broker.running(), "the broker runs: " + self.broker.err_text()[-300:])

    def start_subscriber(self):
        # A lasting session with QoS 1: what the broker acknowledged is kept
        # for it, also while the broker restarts.
        self.sub = self.in_ns("broker", ["mosquitto_sub", "-h", "127.0.0.1", "-p", str(BROKER_PORT), "-t",
                                         PREFIX + "/#", "-q", "1", "-c", "-i", "s7-subscriber", "-F",
                                         "%U %r %t %p"], "sub")
        # Subscribed once a message of its own comes back.
        def probe():
            self.lab.exec("broker", ["mosquitto_pub", "-h", "127.0.0.1", "-p", str(BROKER_PORT), "-t",
                                     PREFIX + "/probe", "-m", "{}", "-q", "1"], check=False, timeout=10)
            return wait_until(lambda: " %s/probe " % PREFIX in self.sub.out_text(), 1)
        self.require(wait_until(probe, 20, step=0.2), "the subscriber is subscribed")

    def start_sim(self, total, extra=()):
        self.sim = self.in_ns("platform", [os.path.join(self.build, "sdk4200-sim"), "--bind",
                                           self.lab.addr("platform"), "--port", str(PLATFORM_PORT),
                                           "--no-heartbeat-log", "--alarm-interval", "0", "--stream",
                                           str(total), "--stream-rate", str(RATE)] + list(extra), "sim")
        self.require(wait_until(lambda: "listening on" in self.sim.out_text() or not self.sim.running(), 10),
                     "the simulator starts")

    def start_bridge(self, extra=()):
        args = [os.path.join(self.build, "sdk4200-bridge"), "--platform",
                "%s:%d" % (self.lab.addr("platform"), PLATFORM_PORT), "--broker",
                "%s:%d" % (self.lab.addr("broker"), BROKER_PORT), "--prefix", PREFIX, "--outbox", self.outbox,
                "--outbox-max-entries", str(CAP), "--health-interval", "1"] + list(extra)
        self.bridge = self.in_ns("bridge", args, "bridge")
        self.require(wait_until(lambda: "connected as" in self.bridge.err_text(), 15), "the bridge reaches the broker")

    def start(self, total, sim_extra, bridge_extra):
        """Every party started, alarms flowing, the outbox watched; returns
        the bridge's resources in that steady state."""
        self.start_broker()
        self.start_subscriber()
        self.start_sim(total, sim_extra)
        self.start_bridge(bridge_extra)
        self.require(wait_until(lambda: len(self.alarms()) >= RATE * 2, 20), "alarms flow")
        self.sample_outbox()
        return self.resources()

    def stop_all(self):
        self._sampling = False
        for p in (self.bridge, self.sim, self.sub, self.broker):
            if p:
                p.stop(timeout=20)

    # -- what the subscriber saw -----------------------------------------
    def messages(self):
        """(arrival time, retained, topic, payload) per whole line."""
        out = []
        for line in self.sub.out_text().split("\n")[:-1]:
            parts = line.split(" ", 3)
            if len(parts) < 4:
                continue
            try:
                payload = json.loads(parts[3])
            except ValueError:
                payload = None
            out.append((float(parts[0]), parts[1] == "1", parts[2], payload))
        return out

    def alarms(self):
        return [stream_index(m[3]) for m in self.messages() if m[2].startswith(PREFIX + "/alarm/") and m[3]]

    def links(self):
        return [(m[0], m[3]) for m in self.messages() if m[2] == PREFIX + "/link" and m[3]]

    def health(self):
        """The bridge's last health line, as numbers by name."""
        lines = [l for l in self.bridge.err_text().splitlines() if " health: " in l]
        if not lines:
            return {}
        words = lines[-1].replace("(", " ").replace(")", " ").replace(",", " ").replace(";", " ").split()
        nums = {}
        for i in range(1, len(words)):
            if words[i].isdigit():
                nums.setdefault(words[i - 1], int(words[i]))
        return nums

    def health_time(self):
        lines = [l for l in self.bridge.err_text().splitlines() if " health: " in l]
        return log_time(lines[-1]) if lines else 0.0

    # -- the bridge process -----------------------------------------------
    def resources(self):
        """The bridge's threads, and its descriptors by kind: sockets,
        event descriptors and pipes counted, files by path (SQLite opens
        the write-ahead log again for a reader of its own, when it needs
        it)."""
        pid = self.bridge.proc.pid
        kinds, files = {}, set()
        for f in os.listdir("/proc/%d/fd" % pid):
            try:
                target = os.readlink("/proc/%d/fd/%s" % (pid, f))
            except OSError:
                continue
            if target.startswith("/"):
                files.add(target)
            else:
                kind = target.split(":")[0]
                kinds[kind] = kinds.get(kind, 0) + 1
        return {"threads": len(os.listdir("/proc/%d/task" % pid)), "descriptors": kinds, "files": files}

    def sample_outbox(self):
        self._sampling = True

        def run():
            while self._sampling:
                try:
                    db = sqlite3.connect("file:%s?mode=ro" % self.outbox, uri=True, timeout=1)
                    try:
                        total, others = db.execute(
                            "SELECT COUNT(*), COALESCE(SUM(alarm = 0), 0) FROM outbox").fetchone()
                    finally:
                        db.close()
                    self.samples.append((time.time(), total, others))
                except sqlite3.Error:
                    pass
                time.sleep(0.5)
        threading.Thread(target=run, daemon=True).start()

    def check_cap(self):
        """Beyond the cap only alarms are kept; the others go first."""
        over = [s for s in self.samples if s[1] > CAP and s[2] > 0]
        self.check(not over, "the outbox keeps only alarms beyond its cap of %d (%s)" % (CAP, over[:3]))
        self.figures["outbox largest"] = max([s[1] for s in self.samples] or [0])

    # -- the common ending ------------------------------------------------
    def drain_and_check(self, total=None):
        """Waits for the stream's end and the outbox's drain, then checks
        that every alarm the library delivered arrived, in order."""
        self.require(wait_until(lambda: "sent the whole stream" in self.sim.err_text() or
                                (total is None and not self.sim.running()), 600, step=0.5),
                     "the simulator sends its stream")
        # The count of a health line (one a second) logged after the stream's
        # end, so that it holds every alarm the library delivered.
        ended = time.time()
        self.require(wait_until(lambda: self.health_time() > ended + 1.5, 15, step=0.5),
                     "the bridge logs its health")
        delivered = self.health().get("alarms", -1)
        wait_until(lambda: len(set(self.alarms())) >= delivered, 120, step=0.5)
        got = self.alarms()
        order, dups = first_occurrences(got)
        self.figures["alarms delivered"] = delivered
        self.figures["duplicates"] = dups
        self.check(len(order) == delivered, "every alarm the library delivered arrives (%d of %d)" %
                   (len(order), delivered))
        self.check(order == sorted(order), "the alarms arrive in order (first out of order at %s)" %
                   next((i for i in range(1, len(order)) if order[i] < order[i - 1]), None))
        if total is not None:
            self.check(order == list(range(total)), "all %d alarms of the stream arrive (%d)" % (total, len(order)))
        lost = self.health().get("lost", -1)
        self.check(lost == 0, "no outbox entry lost (%d)" % lost)
        self.check_retained_link()

    def check_flat(self, before):
        after = [None]

        def flat():
            a = after[0] = self.resources()
            return (a["threads"] <= before["threads"] and a["files"] <= before["files"] and
                    all(n <= before["descriptors"].get(k, 0) for k, n in a["descriptors"].items()))
        self.check(wait_until(flat, 15, step=0.5), "threads and descriptors back to where they were after the "
                   "faults (before %s, after %s)" % (before, after[0]))

    def back_on_broker(self, cut_at, healed_at):
        """When the bridge said it was up again after a cut of its broker link."""
        self.require(wait_until(lambda: any(t > healed_at and p.get("bridge") == "up" for t, p in self.links()),
                                60, step=0.5), "PREFIX/link says the bridge is up again after the heal")
        back = min(t for t, p in self.links() if t > healed_at and p.get("bridge") == "up")
        lost = [log_time(l) for l in self.bridge.err_text().splitlines() if "link lost" in l]
        if lost:
            self.figures["bridge gave the link up after cut (s)"] = round(lost[0] - cut_at, 1)
        self.figures["broker back after heal (s)"] = round(back - healed_at, 1)
        # Tries at least every 10 s + 5 s: found within that.
        self.check(back - healed_at < 20, "the bridge is back on the broker within 20 s of the heal (%.1f s)" %
                   (back - healed_at))
        return back

    def check_told_while_cut(self, cut_at, healed_at, back):
        """The broker's last will (the bridge is cut off) before the heal,
        and nothing of a bridge up between the will and its return."""
        links = self.links()
        will = [t for t, p in links if cut_at < t < healed_at + 1 and p.get("bridge") == "gone"]
        if self.check(bool(will), "the broker's last will says the bridge is gone during the cut"):
            self.figures["last will after cut (s)"] = round(will[0] - cut_at, 1)
            lies = [(round(t - cut_at, 1), link_state(p)) for t, p in links
                    if will[0] < t < back and p.get("bridge") == "up"]
            self.check(not lies, "PREFIX/link says nothing of a bridge up while it is cut off (%s)" % lies[:3])

    def check_retained_link(self):
        """What a subscriber that comes now is told: the bridge and the platform up."""
        r = self.lab.exec("broker", ["mosquitto_sub", "-h", "127.0.0.1", "-p", str(BROKER_PORT), "-t",
                                     PREFIX + "/link", "-C", "1", "-W", "10", "-F", "%r %p"], check=False, timeout=30)
        retained, _, text = r.stdout.strip().partition(" ")
        try:
            payload = json.loads(text)
        except ValueError:
            payload = {}
        self.check(retained == "1" and link_state(payload) == ("up", "up") and
                   "nothing has come" not in payload.get("note", ""),
                   "the retained PREFIX/link says up, up (and not that the platform is quiet) once all is drained "
                   "(%r)" % r.stdout.strip()[:200])

    def check_prompt_stop(self):
        """SIGTERM while the broker is cut off and the bridge is connecting
        to it again: the bridge ends within its drain, not the system's
        connect timeout."""
        self.lab.cut("bridge", "broker")
        n = self.bridge.err_text().count("link lost")
        self.require(wait_until(lambda: self.bridge.err_text().count("link lost") > n, 120, step=0.5),
                     "the bridge sees the cut broker")
        # Its first try waits out its whole bound (the alarms it is handed
        # meanwhile do not shorten it), and fails.
        def lines(text):
            return [log_time(l) for l in self.bridge.err_text().splitlines() if text in l]
        # (Given up by the bound, or by the keepalive when it is as short.)
        failed = "error: broker " + self.lab.addr("broker")
        if self.check(wait_until(lambda: lines(failed) and lines(failed)[-1] > lines("link lost")[-1], 30, step=0.2),
                      "a connect the cut leaves unanswered is given up"):
            waited = lines(failed)[-1] - lines("link lost")[-1]
            self.figures["unanswered connect given up after (s)"] = round(waited, 1)
            self.check(waited >= 9.9, "an unanswered connect is given up after 10 s, not sooner (%.1f s)" % waited)
        time.sleep(1.0)  # into its next connect
        start = time.monotonic()
        self.bridge.proc.terminate()
        try:
            self.bridge.proc.wait(60)
        except Exception:
            pass
        took = time.monotonic() - start
        self.figures["stop while cut off (s)"] = round(took, 1)
        self.check(self.bridge.proc.returncode == 0 and took < 15,
                   "SIGTERM ends the bridge within 15 s while the broker is cut off (%.1f s, status %s)" %
                   (took, self.bridge.proc.returncode))
        self.lab.heal("cut")


def link_state(payload):
    return payload.get("bridge"), payload.get("platform")


def broker_cut(s, restart):
    """Scenario 7a/7b: the broker cut off from the bridge, healed (and
    restarted in the middle of the cut with restart)."""
    keepalive = 30 if s.full else 15
    cut_s = 60 if s.full else 35
    warm, after = 5, 15
    total = RATE * (warm + cut_s + after)
    before = s.start(total, ["--status-interval", "200"], ["--keepalive", str(keepalive)])
    s.say("cut bridge <-> broker for %d s (keepalive %d s)" % (cut_s, keepalive))
    cut_at = time.time()
    s.lab.cut("bridge", "broker")
    if restart:
        time.sleep(cut_s / 3)
        s.say("broker restarted")
        s.broker.stop()
        s.broker = s.in_ns("broker", ["mosquitto", "-c", os.path.join(s.work, "broker.conf")], "broker2")
        s.require(wait_until(lambda: "running" in s.broker.err_text() + s.broker.out_text(), 15), "the broker starts again")
        restarted_at = time.time()
    time.sleep(max(0.0, cut_at + cut_s - time.time()))
    s.lab.heal("cut")
    healed_at = time.time()
    s.say("healed")
    back = s.back_on_broker(cut_at, healed_at)
    s.drain_and_check(total)
    s.check_cap()
    s.check_flat(before)
    s.check_told_while_cut(cut_at, healed_at, back)
    if restart:
        s.figures["restart after cut (s)"] = round(restarted_at - cut_at, 1)
    s.check_prompt_stop()


def isolated(s):
    """The bridge's own network gone: cut off from the platform and the
    broker at once, then healed. The platform's link goes down while the
    broker cannot hear of it: the state sent at the connect tells it."""
    keepalive = 30 if s.full else 15
    cut_s = 60 if s.full else 35
    total = RATE * (5 + cut_s)
    before = s.start(total, ["--status-interval", "200"], ["--keepalive", str(keepalive)])
    s.say("cut the bridge off from the broker and the platform for %d s" % cut_s)
    cut_at = time.time()
    s.lab.cut("bridge", "broker", key="broker")
    s.lab.cut("bridge", "platform", key="platform")
    time.sleep(cut_s)
    s.lab.heal()
    healed_at = time.time()
    s.say("healed")
    back = s.back_on_broker(cut_at, healed_at)
    s.require(wait_until(lambda: any(t > healed_at and link_state(p) == ("up", "up") for t, p in s.links()),
                         RECONNECT_S + 20, step=0.5), "PREFIX/link says the platform is up again")
    s.drain_and_check()
    s.check_cap()
    s.check_flat(before)
    s.check_told_while_cut(cut_at, healed_at, back)


def platform_cut(s):
    """Scenario 7c: the platform cut off from the bridge past the silence
    limit, then healed."""
    cut_s = 30 if s.full else 24
    warm, after = 5, 10
    total = RATE * (warm + cut_s + after)
    before = s.start(total, ["--status-interval", "0"], [])
    s.say("cut bridge <-> platform for %d s" % cut_s)
    cut_at = time.time()
    s.lab.cut("bridge", "platform")
    time.sleep(cut_s)
    s.lab.heal("cut")
    healed_at = time.time()
    s.say("healed")
    s.require(wait_until(lambda: any(t > healed_at and link_state(p) == ("up", "up") for t, p in s.links()),
                         30, step=0.5), "PREFIX/link says the platform is up again")
    s.drain_and_check()
    s.check_cap()
    s.check_flat(before)
    # The bridge's own states on PREFIX/link, numbered, without the copies
    # sent at a connect (seq 0): down once, within the silence limit, up
    # once, as soon as the library is back.
    states = [p for t, p in s.links() if t > cut_at and p.get("seq", 0) > 0 and p.get("bridge") == "up"]
    changes, last = [], "up"
    for p in states:
        if p.get("platform") != last:
            changes.append(p)
            last = p.get("platform")
    kinds = [p["platform"] for p in changes]
    s.check(kinds == ["down", "up"], "the platform link goes down once and up once (%s)" % kinds)
    if kinds == ["down", "up"]:
        down = since_s(changes[0]) - cut_at
        up = since_s(changes[1]) - healed_at
        s.figures["platform down after cut (s)"] = round(down, 1)
        s.figures["platform up after heal (s)"] = round(up, 1)
        s.check(SILENCE[0] - 0.5 <= down <= SILENCE[1] + 0.5, "the platform is down %.1f s after the cut "
                "(the silence limit is %g to %g s)" % (down, SILENCE[0], SILENCE[1]))
        s.check(0 <= up <= RECONNECT_S + 1.5, "the platform is up %.1f s after the heal (the library tries "
                "again within %g s)" % (up, RECONNECT_S))
    gaps = s.alarms()
    s.figures["alarms lost in the cut (sent, never delivered)"] = (max(gaps) + 1 - len(set(gaps))) if gaps else 0
    quiet_after_reconnect(s)


def quiet_after_reconnect(s):
    """A platform that takes the library's connect and then sends nothing
    for a while (as one still busy with the link a cut left behind): the
    bridge says so, also when it is not the first connect and the library
    still holds the dictionary of the last one; and takes it back once the
    platform speaks. The platform is a simulator stopped (SIGSTOP): its
    system completes the connect, the simulator hears of it only when it
    goes on."""
    s.sim.stop()
    s.sim = s.in_ns("platform", [os.path.join(s.build, "sdk4200-sim"), "--bind", s.lab.addr("platform"), "--port",
                                 str(PLATFORM_PORT), "--no-heartbeat-log", "--alarm-interval", "1000",
                                 "--status-interval", "0"], "late-sim")
    s.require(wait_until(lambda: "listening on" in s.sim.out_text(), 10), "the simulator starts again")
    s.sim.proc.send_signal(signal.SIGSTOP)
    stopped_at = time.time()
    try:
        quiet = [0.0]

        def told():
            notes = [t for t, p in s.links() if t > stopped_at and "nothing has come" in p.get("note", "")]
            quiet[0] = notes[0] if notes else 0.0
            return bool(notes)
        s.check(wait_until(told, SILENCE[1] + 20, step=0.1),
                "PREFIX/link says that nothing has come from a platform since it connected again")
    finally:
        s.sim.proc.send_signal(signal.SIGCONT)
    if quiet[0]:
        s.check(wait_until(lambda: any(t > quiet[0] and link_state(p) == ("up", "up") and not p.get("note")
                                       for t, p in s.links()), 15, step=0.2),
                "PREFIX/link takes the note back once the platform speaks")
        s.check_retained_link()


def log_time(line):
    """A bridge log line's local time, in seconds since 1970."""
    day, clock = line.split()[:2]
    whole, ms = clock.split(".")
    return time.mktime(time.strptime(day + " " + whole, "%Y-%m-%d %H:%M:%S")) + int(ms) / 1000.0


def since_s(payload):
    """PREFIX/link's "since", local time with its offset, in seconds since 1970."""
    from datetime import datetime
    return datetime.strptime(payload["since"], "%Y-%m-%dT%H:%M:%S.%f%z").timestamp()


SCENARIOS = {
    "broker": lambda s: broker_cut(s, False),
    "restart": lambda s: broker_cut(s, True),
    "platform": platform_cut,
    "isolated": isolated,
}


def run_one(build, work, name, full, results):
    s = Scenario(build, work, name, full)
    try:
        with netlab.Lab("s7" + name[0], ["platform", "bridge", "broker"]) as lab:
            s.lab = lab
            try:
                SCENARIOS[name](s)
            except Failed as e:
                s.failures.append(str(e))
            finally:
                s.stop_all()
    except Exception as e:  # a lab that could not be made, a process that failed
        s.failures.append("%s: %r" % (name, e))
    s.took = time.time() - s.t0
    results[name] = s


def main():
    args = sys.argv[1:]

    def option(name, default=None):
        if name not in args:
            return default
        i = args.index(name)
        value = args[i + 1]
        del args[i:i + 2]
        return value
    build = os.path.abspath(option("--build", "build-test/release"))
    out = os.environ.get("SDK_TEST_OUT", os.path.join(HERE, "..", "..", "build-test"))
    work = os.path.abspath(option("--work", os.path.join(out, "network-bridge")))
    only = option("--only")
    only = only.split(",") if only else None
    full = "--full" in args
    ok, why = netlab.available()
    if not ok:
        print("bridge network scenarios skipped: %s" % why)
        return 0
    subprocess.run([os.path.join(HERE, "..", "..", "scripts", "build-bridge.sh"), build], check=True,
                   stdout=subprocess.DEVNULL)
    names = only or list(SCENARIOS)
    results, threads = {}, []
    for name in names:
        # Daemons: a stage that is stopped cleans its labs up at exit at once.
        t = threading.Thread(target=run_one, args=(build, work, name, full, results), daemon=True)
        t.start()
        threads.append(t)
    for t in threads:
        t.join()
    failed = False
    for name in names:
        s = results[name]
        s.figures["took (s)"] = round(s.took, 1)
        figures = ", ".join("%s %s" % kv for kv in s.figures.items())
        print("bridge scenario %s%s: %s" % (name, " (full)" if full else "", figures))
        for f in s.failures:
            print("   FAILED: %s" % f)
            failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

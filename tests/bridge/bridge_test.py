"""The bridge against a real Mosquitto broker, with the simulator as the
platform. Usage: bridge_test.py BUILD_DIR WORK_DIR [TEST...]"""

import json
import os
import re
import shutil
import signal
import sqlite3
import subprocess
import sys
import time
import urllib.error
import urllib.request

from bridge_harness import (Bridge, Broker, Sim, Subscriber, first_occurrences, free_port, publish, stop_all,
                            stream_index, wait_until)

BUILD, WORK = sys.argv[1], sys.argv[2]
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("  FAIL: " + what)
    return condition


def bridge_args(broker, sim, outbox, *extra):
    return ["--platform", "127.0.0.1:%d" % sim.port, "--broker", "127.0.0.1:%d" % broker.port,
            "--outbox", os.path.join(WORK, outbox), "--prefix", "site1"] + list(extra)


ALARM_KEYS = ["seq", "epoch", "received", "received_ms", "message", "commtype", "connect", "ip", "port", "eventflag",
              "eventtriger", "cidcode", "cidlevel", "cidtype", "cidmemo", "partcode", "guardcode"]


def test_topics_and_commands():
    """Every kind on its topic with its JSON, retained ones retained; the
    commands reach the simulator and their results come back with the id."""
    broker = Broker(WORK, "kinds-broker")
    sim = Sim(BUILD, WORK, "kinds-sim", ["--alarm-interval", "200", "--status-interval", "400"])
    sub = Subscriber(WORK, "kinds-sub", broker.port, "site1/#")
    bridge = Bridge(BUILD, WORK, "kinds-bridge",
                    bridge_args(broker, sim, "kinds.db", "--commands", "place,remove,place_gx204,machinelist,areainfo"))
    try:
        check(wait_until(lambda: sub.on("site1/cid") and len(sub.on("site1/alarm/")) >= 3, 15),
              "alarms and the dictionary arrive")
        alarm = sub.on("site1/alarm/")[0]
        check(alarm[1] == "site1/alarm/%s/%d" % (alarm[2]["ip"], alarm[2]["port"]), "alarm topic names its machine")
        check(list(alarm[2].keys()) == ALARM_KEYS, "alarm payload keys: %s" % list(alarm[2].keys()))
        check(not alarm[0], "alarms are not retained")
        cid = sub.on("site1/cid")[0]
        check(cid[2]["count"] == 25 and len(cid[2]["entries"]) == 25, "the dictionary has its 25 codes")
        codes = {e["cidcode"]: e for e in cid[2]["entries"]}
        check(codes.get("130", {}).get("cidtype") == "盗警" and codes["130"]["cidmemo"] == "盗窃报警",
              "Chinese texts arrive readable: %s" % codes.get("130"))
        known = [a for a in sub.on("site1/alarm/") if a[2]["cidcode"] in codes]
        check(all(a[2]["cidmemo"] == codes[a[2]["cidcode"]]["cidmemo"] for a in known), "alarm texts match the dictionary")
        check(wait_until(lambda: sub.on("site1/machine/"), 5), "machine status arrives")
        status = sub.on("site1/machine/")[0]
        check(status[1] == "site1/machine/%s/%d/status" % (status[2]["ip"], status[2]["port"]) and
              status[2]["status"] in (0, 1), "machine status topic and payload: %s" % (status,))
        link = [m for m in sub.on("site1/link") if m[2]["platform"] == "up"]
        check(link and link[-1][2]["bridge"] == "up", "the link says the platform is up")

        commands = [
            ("place", {"id": "p1", "machine": 1, "area": 2, "user": 7}, "sent"),
            ("remove", {"id": 2, "args": [1, 1, 5]}, "sent"),
            ("place_gx204", {"id": "g1", "machine": 1, "area": 1, "user": 3}, "refused"),
            ("machinelist", {"id": "m1"}, "sent"),
            ("areainfo", {"id": "a1", "machine": 3}, "sent"),
            ("place", "{not json", "bad json"),
            ("place", [1, 2, 3], "bad json"),
            ("place", {"id": "b1", "machine": 1, "area": 2}, "bad arguments"),
            ("place", {"id": "b2", "machine": 1, "area": 2, "user": "x"}, "bad arguments"),
            ("place", {"id": "b3", "machine": 1, "area": 2, "user": 7, "extra": 1}, "bad arguments"),
            ("place", {"id": "b4", "machine": 1, "area": 2, "user": 2 ** 40}, "bad arguments"),
            ("remove", {"id": {"x": 1}, "args": [1, 2, 3]}, "bad arguments"),
        ]
        for name, body, _ in commands:
            publish(broker.port, "site1/cmd/" + name, body if isinstance(body, str) else json.dumps(body))
            time.sleep(0.15)  # one at a time, as a refusal is matched to the latest request
        publish(broker.port, "site1/cmd/bypass", json.dumps({"id": "off", "machine": 1, "zone": 1, "on": 1}))
        unknown = ["arm", "Place", "place/", "place/x"]
        for name in unknown:
            publish(broker.port, "site1/cmd/" + name, json.dumps({"id": "u-" + name}))
        check(wait_until(lambda: len(sub.on("site1/cmd/result")) >= len(commands) + 1 + len(unknown), 10),
              "a result for every command (%d)" % len(sub.on("site1/cmd/result")))
        # The count can be reached before the last result is in (a result
        # the broker delivers twice counts twice): wait for each unknown one.
        wait_until(lambda: all(any(m[2].get("id") == "u-" + n for m in sub.on("site1/cmd/result")) for n in unknown),
                   10)
        results = [m[2] for m in sub.on("site1/cmd/result")]
        by_id = {}
        for r in results:
            by_id.setdefault(json.dumps(r["id"]), []).append(r)
        for name, body, expected in commands:
            ident = json.dumps(body.get("id")) if isinstance(body, dict) and not isinstance(body.get("id"), dict) \
                else "null"
            got = [r["result"] for r in by_id.get(ident, []) if r["command"] == name]
            check(expected in got, "%s %s: result %s, got %s" % (name, body, expected, got))
        check(all("reason" in r for r in results if r["result"] not in ("sent",)), "every failure has a reason")
        check([(r["result"], r["reason"]) for r in results if r["id"] == "off"] ==
              [("bad command", "switched off by the commands setting")], "a switched-off command is refused")
        for name in unknown:
            check([(r["command"], r["result"], r["reason"]) for r in results if r["id"] == "u-" + name] ==
                  [(name, "bad command", "unknown command")], "an unknown command %r is answered" % name)
        err = sim.err_text()
        check("operate_place (0x0305) words 1 7 0 0 2" in err, "place reaches the simulator with its words")
        check("operate_remove (0x0306) words 1 5 0 0 1" in err, "remove (args) reaches the simulator with its words")
        check("operate_bypass" not in err, "the switched-off bypass did not reach the simulator")
        check(wait_until(lambda: sub.on("site1/answer/machinelist") and sub.on("site1/answer/areainfo"), 5),
              "the answers arrive")
        ml = sub.on("site1/answer/machinelist")[0][2]
        check(ml["answer"]["count"] == 3 and ml["answer"]["machines"][0]["name"] == "一号仓库",
              "the machine list is a JSON document with readable names")
        check(sub.on("site1/answer/areainfo")[0][2]["answer"]["id"] == 3, "the area information is machine 3's")
        check((ml.get("id"), sub.on("site1/answer/areainfo")[0][2].get("id")) == ("m1", "a1"),
              "each answer carries its command's id")

        ours = [m for m in sub.messages() if not (m[1].startswith("site1/cmd/") and m[1] != "site1/cmd/result")]
        # Copies of state (the link at a connect, the site state) carry 0.
        check(all(m[2] and isinstance(m[2].get("seq"), int) and
                  (m[2]["seq"] > 0 or m[1] == "site1/link" or m[1].startswith("site1/state/")) for m in ours),
              "every payload is JSON with a sequence number")

        # A subscriber that comes later gets the retained state.
        late = Subscriber(WORK, "kinds-late", broker.port, "site1/#")
        time.sleep(0.7)
        late.stop()
        retained = {m[1] for m in late.messages() if m[0]}
        check("site1/link" in retained and "site1/cid" in retained and
              any(t.startswith("site1/machine/") for t in retained), "retained: link, cid, machine status: %s" % retained)
        check(not any(t.startswith("site1/alarm/") for t in retained), "alarms are not retained")

        # A retained command is carried out when it is published, never
        # again when the broker hands it over at a later connect.
        def r1():
            return [m[2]["result"] for m in sub.on("site1/cmd/result") if m[2]["id"] == "r1"]

        publish(broker.port, "site1/cmd/place", json.dumps({"id": "r1", "machine": 1, "area": 9, "user": 99}), ["-r"])
        check(wait_until(lambda: "sent" in r1(), 5), "a retained command is carried out once live")
        check(bridge.stop() == 0, "SIGTERM stops the bridge with status 0")
        bridge = Bridge(BUILD, WORK, "kinds-bridge2", bridge_args(broker, sim, "kinds.db"))
        check(wait_until(lambda: "bad command" in r1(), 10), "the retained copy is answered: %s" % r1())
        publish(broker.port, "site1/cmd/place", "", ["-r"])  # the broker forgets it
        check(sim.err_text().count("words 1 99 0 0 9") == 1, "the retained command reached the simulator once")
    finally:
        rc = bridge.stop()
        check(rc == 0, "SIGTERM stops the bridge with status 0 (got %s)" % rc)
        check(wait_until(lambda: any(m[2].get("bridge") == "stopped" for m in sub.on("site1/link")), 3),
              "the link says the bridge stopped")
        health = [l for l in bridge.err_text().splitlines() if "health: " in l][-1:]
        check(health, "a health line at the stop")
        if health:
            n = {k: int(v) for k, v in re.findall(r"([a-z][a-z ]*?) (\d+)", health[0])}
            kinds = ["alarms", "statuses", "answers", "dictionary entries", "link events", "refusals", "unreadable"]
            check(sum(n.get(k, -1) for k in kinds) == n.get("platform messages"),
                  "the platform messages add up by kind: %s" % health[0])
            check(n.get("from before", -1) + n.get("new", -1) ==
                  sum(n.get(k, -1) for k in ["published", "queued", "dropped", "lost"]),
                  "from before + new = published + queued + dropped + lost: %s" % health[0])
        check(not os.path.exists(os.path.join(WORK, "kinds.db-wal")) or
              os.path.getsize(os.path.join(WORK, "kinds.db-wal")) == 0, "the outbox's log is folded back at the stop")
        sub.stop()
        sim.stop()
        broker.stop()


def test_settings_errors():
    """Bad settings end with status 2 and a reason; the password is never
    taken from the command line."""
    exe = os.path.join(BUILD, "sdk4200-bridge")
    example = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "bridge",
                           "sdk4200-bridge.conf")
    for args, text in [(["--password", "x"], "not taken from the command line"),
                       (["--platform", "localhost:1"], "dotted IPv4"),
                       (["--broker", "127.0.0.1"], "HOST:PORT"),
                       (["--commands", "place,fly"], "fly"),
                       (["--no-such", "1"], "unknown setting"),
                       (["--tls-cert-file", example, "--tls-key-file", example], "tls_ca_file")]:
        try:
            r = subprocess.run([exe] + args, capture_output=True, timeout=10)
        except subprocess.TimeoutExpired as e:
            r = e  # it went on instead of ending
        check(getattr(r, "returncode", None) == 2 and text in (r.stderr or b"").decode(),
              "%s: status 2 and '%s' (%s)" % (args, text, r))
    r = subprocess.run([exe, "--config", example, "--help"], capture_output=True, timeout=10)
    check(r.returncode == 0, "the shipped example of the settings is read without a complaint (%s)" % r.stderr)


def stream_alarms(sub):
    return [stream_index(m[2]) for m in sub.on("site1/alarm/")]


def check_stream(received, upto, what):
    """Every entry 0..upto-1 arrived, the first arrivals in order; returns
    the number of duplicates."""
    order, dups = first_occurrences(received)
    check(order == list(range(upto)), "%s: every alarm, in order (%d of %d unique, first gap at %s)" %
          (what, len(order), upto, next((i for i, v in enumerate(order) if v != i), None)))
    return dups


def drop_repeats(messages):
    """A subscriber's rule against repeats (docs/bridge.md): a message that
    is not retained and numbered at or below the highest number seen in its
    epoch is one; number 0 marks state published outside the outbox."""
    highest, kept = {}, []
    for retained, topic, payload in messages:
        seq = payload["seq"] if payload else 0
        epoch = payload.get("epoch") if payload else None
        if not retained and seq != 0 and seq <= highest.get(epoch, 0):
            continue
        highest[epoch] = max(highest.get(epoch, 0), seq)
        kept.append((retained, topic, payload))
    return kept


def test_broker_restart():
    """The broker stopped for a while and started again: every alarm sent
    meanwhile arrives, in order."""
    total = 3000
    broker = Broker(WORK, "restart-broker", persistence=True)
    sim = Sim(BUILD, WORK, "restart-sim", ["--alarm-interval", "0", "--status-interval", "0", "--stream", str(total),
                                           "--stream-rate", "600"])
    # A lasting session, so that the broker keeps the subscription and its
    # queue across its restart.
    sub = Subscriber(WORK, "restart-sub", broker.port, "site1/alarm/#", ["-c", "-i", "restart-sub"])
    bridge = Bridge(BUILD, WORK, "restart-bridge", bridge_args(broker, sim, "restart.db"))
    try:
        check(wait_until(lambda: len(stream_alarms(sub)) >= 300, 10), "alarms flow before the broker stops")
        broker.stop()
        check(bridge.log_has("link lost", 5), "the bridge sees the broker go")
        time.sleep(2)
        during = len(stream_alarms(sub))
        broker.start()
        check(bridge.log_has("connected", 10), "the bridge connects again")
        check(wait_until(lambda: len(set(stream_alarms(sub))) >= total, 30),
              "all %d alarms arrive after the restart (%d)" % (total, len(set(stream_alarms(sub)))))
        dups = check_stream(stream_alarms(sub), total, "broker restart")
        kept = [stream_index(m[2]) for m in drop_repeats(sub.messages())]
        check(kept == list(range(total)), "the sequence numbers tell every repeat")
        print("   broker restart: %d alarms arrived before the broker came back, %d duplicates" % (during, dups))
    finally:
        stop_all(bridge, sub, sim, broker)


def outbox_alarms(path):
    db = sqlite3.connect(path)
    try:
        rows = db.execute("SELECT payload FROM outbox WHERE alarm = 1 ORDER BY seq").fetchall()
    finally:
        db.close()
    return [stream_index(json.loads(bytes(r[0]).decode())) for r in rows]


def test_kill_and_restart():
    """The bridge killed with SIGKILL mid-stream and started again: every
    alarm the library had delivered to it arrives; duplicates are counted."""
    total = 4000
    broker = Broker(WORK, "kill-broker")
    sim = Sim(BUILD, WORK, "kill-sim", ["--alarm-interval", "0", "--status-interval", "0", "--stream", str(total),
                                        "--stream-rate", "1000"])
    sub = Subscriber(WORK, "kill-sub", broker.port, "site1/#")
    args = bridge_args(broker, sim, "kill.db")
    bridge = Bridge(BUILD, WORK, "kill-bridge", args)
    again = None
    try:
        check(wait_until(lambda: len(stream_alarms(sub)) >= 1000, 10), "alarms flow before the kill")
        bridge.stop(signal.SIGKILL)
        before = set(stream_alarms(sub))
        stored = outbox_alarms(os.path.join(WORK, "kill.db"))
        delivered = before | set(stored)
        check(wait_until(lambda: any(m[2] and m[2].get("bridge") == "gone" for m in sub.on("site1/link")), 5),
              "the broker's last will says the bridge is gone")
        again = Bridge(BUILD, WORK, "kill-bridge2", args)
        check(wait_until(lambda: max(stream_alarms(sub) or [0]) >= total - 1, 30), "the stream goes on to its end")
        time.sleep(0.5)
        got = stream_alarms(sub)
        missing = sorted(set(range(total)) - set(got))
        lost_delivered = sorted(delivered - set(got))
        check(not lost_delivered, "every alarm delivered before the kill arrives (missing %s)" % lost_delivered[:10])
        # What the platform had sent but the library had not yet handed over
        # goes with the process: one run right after the last one delivered.
        top = max(delivered)
        check(all(i > top for i in missing) and (not missing or missing == list(range(missing[0], missing[-1] + 1))),
              "only alarms still in the buffers at the kill are missing: %s..." % missing[:5])
        order, dups = first_occurrences(got)
        check(order == sorted(order), "the first arrivals are in order")
        kept = [stream_index(m[2]) for m in drop_repeats(sub.messages()) if m[1].startswith("site1/alarm/")]
        check(kept == order, "the sequence numbers tell every repeat (docs/bridge.md's rule)")
        print("   kill -9: %d delivered before the kill (%d of them still in the outbox), %d duplicates, %d never "
              "reached the bridge (in the socket's and the library's buffers at the kill)" %
              (len(delivered), len(stored), dups, len(missing)))
    finally:
        if again:
            again.stop()
        stop_all(bridge, sub, sim, broker)


def test_numbers_start_again():
    """A new outbox, and then a damaged write-ahead log after a kill, make
    the numbers start again (or go back): the epoch tells them apart, and
    the rule against repeats drops none of the new alarms."""
    total = 3000
    broker = Broker(WORK, "epoch-broker")
    sim = Sim(BUILD, WORK, "epoch-sim", ["--alarm-interval", "0", "--status-interval", "0", "--stream", str(total),
                                         "--stream-rate", "300"])
    sub = Subscriber(WORK, "epoch-sub", broker.port, "site1/alarm/#")
    path = os.path.join(WORK, "epoch.db")
    args = bridge_args(broker, sim, "epoch.db")
    bridges = []

    def run_until(count):
        bridges.append(Bridge(BUILD, WORK, "epoch-bridge%d" % len(bridges), args))
        return wait_until(lambda: len(set(stream_alarms(sub))) >= count, 20)

    try:
        check(run_until(300), "alarms flow through the first outbox")
        bridges[-1].stop()
        for suffix in ("", "-wal", "-shm"):
            os.remove(path + suffix) if os.path.exists(path + suffix) else None
        check(run_until(900), "alarms flow through a new outbox")
        bridges[-1].stop(signal.SIGKILL)
        with open(path + "-wal", "r+b") as f:  # the log damaged: what it held is gone
            f.truncate(0)
        check(run_until(1500), "alarms flow after the damaged log")
        got = sub.messages()
        seqs = [m[2]["seq"] for m in got]
        check(any(b <= a for a, b in zip(seqs, seqs[1:])), "the numbers did start again")
        arrived = {stream_index(m[2]) for m in got}
        kept = {stream_index(m[2]) for m in drop_repeats(got)}
        check(kept == arrived, "the rule against repeats keeps every alarm (%d of %d dropped)" %
              (len(arrived - kept), len(arrived)))
    finally:
        stop_all(*bridges)
        stop_all(sub, sim, broker)


def test_two_bridges():
    """A second bridge on the same outbox refuses to start and says why;
    two bridges with the default client id keep their links; a client that
    takes a bridge's client id is named in its log."""
    broker = Broker(WORK, "two-broker")
    sim = Sim(BUILD, WORK, "two-sim", ["--alarm-interval", "100", "--status-interval", "0"])
    sim2 = Sim(BUILD, WORK, "two-sim2", ["--alarm-interval", "100", "--status-interval", "0"])
    sub = Subscriber(WORK, "two-sub", broker.port, "#")
    first = Bridge(BUILD, WORK, "two-bridge1", bridge_args(broker, sim, "two.db"))
    second = third = None
    try:
        check(first.log_has("connected as sdk4200-bridge-", 10), "the first bridge connects with its own id")
        second = Bridge(BUILD, WORK, "two-bridge2", bridge_args(broker, sim2, "two.db", "--prefix", "site2"))
        check(wait_until(lambda: not second.running(), 10) and second.proc.returncode == 1 and
              "in use by another bridge" in second.err_text(),
              "a second bridge on the outbox exits 1 and says why: %s" % second.err_text().strip()[-200:])
        third = Bridge(BUILD, WORK, "two-bridge3", bridge_args(broker, sim2, "two-other.db", "--prefix", "site2"))
        check(wait_until(lambda: sub.on("site2/alarm/") and sub.on("site1/alarm/"), 10),
              "both bridges with default ids publish")
        seen = len(sub.on("site1/alarm/"))
        check(wait_until(lambda: len(sub.on("site1/alarm/")) >= seen + 10, 10), "they go on publishing")
        check("link lost" not in first.err_text() + third.err_text(), "neither knocks the other off the broker")
        ident = (first.err_text().split("connected as ")[1:] or ["sdk4200-bridge"])[0].split()[0]
        thief = Subscriber(WORK, "two-thief", broker.port, "nothing", ["-i", ident])
        check(first.log_has("another client connects with the client id " + ident, 10),
              "the takeover is logged as such: %s" % first.err_text().strip().splitlines()[-1:])
        thief.stop()
    finally:
        stop_all(first, second, third, sub, sim, sim2, broker)


def test_operator_view():
    """What an operator reads: the settings in force at the start, a
    warning when a connected platform sends nothing, and the library's
    daily log in the outbox's folder, the logs past their days removed."""
    state = os.path.join(WORK, "operator-state")
    os.makedirs(state, exist_ok=True)
    old_log = os.path.join(state, "PAX4200SDK20200101.log")
    open(old_log, "w").close()
    broker = Broker(WORK, "operator-broker")
    sim = Sim(BUILD, WORK, "operator-sim", ["--silent"])
    sub = Subscriber(WORK, "operator-sub", broker.port, "site1/link")
    env = {k: v for k, v in os.environ.items() if k != "SDK4200_LOG_DIR"}
    bridge = Bridge(BUILD, WORK, "operator-bridge", bridge_args(broker, sim, "unused.db", "--outbox",
                                                                os.path.join(state, "op.db")), env)
    try:
        check(bridge.log_has("settings: platform 127.0.0.1:%d" % sim.port, 5) and
              "outbox %s/op.db (cap 1000000" % state in bridge.err_text(), "the settings in force are logged")
        check(bridge.log_has("nothing has come from the platform", 15), "a silent platform is warned about")
        check(wait_until(lambda: any("nothing has come" in (m[2] or {}).get("note", "") for m in sub.messages()), 5),
              "PREFIX/link says so too")
        check(not os.path.exists(old_log), "a daily log past its days is removed")
        today = time.strftime("PAX4200SDK%Y%m%d.log")
        check(wait_until(lambda: os.path.exists(os.path.join(state, today)), 5),
              "the library's daily log is in the outbox's folder")
    finally:
        stop_all(bridge, sub, sim, broker)


def test_clean_stop():
    """SIGTERM mid-stream at 5,000 alarms/s, then a start on the same
    outbox: every alarm the library had delivered arrives; what is missing
    is only a run right after them, which the library had received and not
    yet delivered (docs/bridge.md)."""
    total = 20000
    broker = Broker(WORK, "stop-broker")
    sim = Sim(BUILD, WORK, "stop-sim", ["--alarm-interval", "0", "--status-interval", "0", "--stream", str(total),
                                        "--stream-rate", "5000"])
    sub = Subscriber(WORK, "stop-sub", broker.port, "site1/alarm/#")
    args = bridge_args(broker, sim, "stop.db")
    first = Bridge(BUILD, WORK, "stop-bridge", args)
    again = None
    try:
        check(wait_until(lambda: len(stream_alarms(sub)) >= 3000, 15), "alarms flow before the stop")
        check(first.stop() == 0, "SIGTERM stops the bridge with status 0")
        health = [l for l in first.err_text().splitlines() if "health: " in l][-1:]
        delivered = int(re.search(r"\(alarms (\d+)", health[0]).group(1)) if health else -1
        again = Bridge(BUILD, WORK, "stop-bridge2", args)
        check(wait_until(lambda: len(set(stream_alarms(sub))) >= delivered + 1000, 20), "the stream goes on")
        got = set(stream_alarms(sub))
        lost = [i for i in range(delivered) if i not in got]
        check(delivered > 0 and not lost, "all %d alarms delivered before the stop arrive (missing %s)" %
              (delivered, lost[:10]))
        gap = [i for i in range(delivered, max(got)) if i not in got]
        check(not gap or gap == list(range(gap[0], gap[-1] + 1)), "the rest missing is one run: %s" % gap[:5])
        print("   clean stop: %d delivered before the stop, %d received by the library and not delivered" %
              (delivered, len(gap)))
    finally:
        stop_all(again, first, sub, sim, broker)


def test_platform_lost():
    """The platform lost and back: PREFIX/link says so, the library
    connects again and alarms flow again."""
    broker = Broker(WORK, "lost-broker")
    sim = Sim(BUILD, WORK, "lost-sim", ["--alarm-interval", "200", "--status-interval", "0"])
    port = sim.port
    sub = Subscriber(WORK, "lost-sub", broker.port, "site1/#")
    bridge = Bridge(BUILD, WORK, "lost-bridge", bridge_args(broker, sim, "lost.db"))
    sim2 = None

    def link_states():
        return [m[2]["platform"] for m in sub.on("site1/link") if m[2] and m[2].get("bridge") == "up"]

    try:
        check(wait_until(lambda: sub.on("site1/alarm/"), 5), "alarms flow")
        sim.stop()
        check(wait_until(lambda: link_states()[-1:] == ["down"], 5), "the link says the platform is down")
        check(bridge.log_has("connects again 18 to 21 s after the last packet", 5), "the log says when it tries again")
        sim2 = Sim(BUILD, WORK, "lost-sim2", ["--alarm-interval", "200", "--status-interval", "0"], port=port)
        check(wait_until(lambda: link_states()[-1:] == ["up"], 30), "the link says the platform is up again")
        up_seq = max(m[2]["seq"] for m in sub.on("site1/link"))
        check(wait_until(lambda: any(m[2]["seq"] > up_seq for m in sub.on("site1/alarm/")), 5), "alarms flow again")
    finally:
        bridge.stop()
        sub.stop()
        if sim2:
            sim2.stop()
        broker.stop()


def openssl(*args):
    subprocess.run(["openssl"] + list(args), check=True, capture_output=True, timeout=60)


def make_ca(name):
    key, crt = os.path.join(WORK, name + ".key"), os.path.join(WORK, name + ".crt")
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=" + name, "-keyout", key,
            "-out", crt)
    return key, crt


def make_cert(name, ca, server):
    key, csr, crt = (os.path.join(WORK, name + e) for e in (".key", ".csr", ".crt"))
    ext = os.path.join(WORK, name + ".ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n" if server else "extendedKeyUsage=clientAuth\n")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=" + ("localhost" if server else name), "-keyout",
            key, "-out", csr)
    openssl("x509", "-req", "-in", csr, "-CA", ca[1], "-CAkey", ca[0], "-CAcreateserial", "-days", "2", "-extfile",
            ext, "-out", crt)
    return key, crt


def test_tls():
    """TLS to the broker with a CA made here and a client certificate; a
    bridge trusting another CA is refused with a clear line in its log."""
    ca = make_ca("test-ca")
    other = make_ca("other-ca")
    server = make_cert("broker", ca, True)
    client = make_cert("client", ca, False)
    broker = Broker(WORK, "tls-broker", tls={"ca": ca[1], "cert": server[1], "key": server[0],
                                            "require_certificate": True})
    sim = Sim(BUILD, WORK, "tls-sim", ["--alarm-interval", "200", "--status-interval", "0"])
    tls_sub = ["--cafile", ca[1], "--cert", client[1], "--key", client[0]]
    sub = Subscriber(WORK, "tls-sub", broker.port, "#", tls_sub)
    good = Bridge(BUILD, WORK, "tls-bridge", bridge_args(broker, sim, "tls.db", "--tls-ca-file", ca[1],
                                                         "--tls-cert-file", client[1], "--tls-key-file", client[0]))
    sim2 = Sim(BUILD, WORK, "tls-sim2", ["--alarm-interval", "200", "--status-interval", "0"])  # one client each
    wrong = Bridge(BUILD, WORK, "tls-wrong", bridge_args(broker, sim2, "tls-wrong.db", "--prefix", "site2",
                                                         "--tls-ca-file", other[1], "--tls-cert-file", client[1],
                                                         "--tls-key-file", client[0]))
    try:
        check(wait_until(lambda: len(sub.on("site1/alarm/")) >= 2, 10), "alarms arrive over TLS")
        check(wrong.log_has("TLS handshake failed", 10) and "certificate verify failed" in wrong.err_text() and
              other[1] in wrong.err_text(), "a wrong CA is refused with a clear log line: %s" %
              wrong.err_text().strip().splitlines()[-1:])
        check(not sub.on("site2/"), "nothing arrives from the bridge that trusts the wrong CA")
        check(wrong.err_text().count("TLS handshake failed") == 1, "the refusal is logged once, not at every retry")
    finally:
        stop_all(good, wrong, sub, sim, sim2, broker)


def test_xml_form_and_password():
    """With the library's XML form (and MQTT 5) the payloads are the same
    JSON; a broker that asks for a password takes the one from the
    environment and refuses a wrong one with the broker's reason in the
    log."""
    passwords = os.path.join(WORK, "auth.passwd")
    subprocess.run(["mosquitto_passwd", "-b", "-c", passwords, "bridge", "s3cret"], check=True, timeout=30,
                   capture_output=True)
    broker = Broker(WORK, "auth-broker", password_file=passwords)
    sim = Sim(BUILD, WORK, "auth-sim", ["--alarm-interval", "200", "--status-interval", "0"])
    sim2 = Sim(BUILD, WORK, "auth-sim2", ["--alarm-interval", "200", "--status-interval", "0"])
    sub = Subscriber(WORK, "auth-sub", broker.port, "#", ["-u", "bridge", "-P", "s3cret"])
    env = dict(os.environ, SDK4200_BRIDGE_PASSWORD="s3cret")
    good = Bridge(BUILD, WORK, "auth-bridge", bridge_args(broker, sim, "auth.db", "--form", "xml", "--username",
                                                          "bridge", "--mqtt-version", "5"), env)
    env_wrong = dict(os.environ, SDK4200_BRIDGE_PASSWORD="wrong")
    wrong = Bridge(BUILD, WORK, "auth-wrong", bridge_args(broker, sim2, "auth-other.db", "--prefix", "site2",
                                                          "--username", "bridge"), env_wrong)
    try:
        check(wait_until(lambda: len(sub.on("site1/alarm/")) >= 2, 10), "alarms arrive with the password")
        alarm = sub.on("site1/alarm/")[0][2]
        check(list(alarm.keys()) == ALARM_KEYS and isinstance(alarm["partcode"], int) and
              isinstance(alarm["cidtype"], str), "the XML form gives the same JSON: %s" % alarm)
        publish(broker.port, "site1/cmd/machinelist", "{}", ["-u", "bridge", "-P", "s3cret"])
        check(wait_until(lambda: sub.on("site1/answer/machinelist"), 5), "the XML answer arrives")
        answer = sub.on("site1/answer/machinelist")[0][2]
        check("<message>machinelist</message>" in answer.get("text", "") and "一号仓库" in answer["text"],
              "an XML answer is carried as readable text")
        check(wrong.log_has("refused the connection", 5) and "s3cret" not in wrong.err_text() and
              "wrong" not in wrong.err_text(), "a wrong password is refused, and no password is logged")
        check("username bridge, password set" in good.err_text() and "s3cret" not in good.err_text(),
              "the settings line says a password is set, not what it is")
        check(not sub.on("site2/"), "nothing arrives from the bridge with the wrong password")
    finally:
        stop_all(good, wrong, sub, sim, sim2, broker)


# The long form of the slow tests (SDK_BRIDGE_FULL=1): the broker away for
# 60 s at the cap instead of 25 s, which is already past the library's
# 18 to 21 s silence check.
FULL = os.environ.get("SDK_BRIDGE_FULL") == "1"


def test_outbox_cap():
    """With the broker away past the library's silence check, an outbox at
    its cap drops the oldest entries that are not alarms, keeps every alarm
    beyond the cap, says so in its log and on PREFIX/link, and never holds
    the platform's link back until it is closed."""
    away = 60 if FULL else 35
    rate = 50
    total = (away - 10) * rate
    broker = Broker(WORK, "cap-broker", persistence=True)
    sub = Subscriber(WORK, "cap-sub", broker.port, "site1/#", ["-c", "-i", "cap-sub"])
    broker.stop()  # the subscriber's session waits in the broker's file
    sim = Sim(BUILD, WORK, "cap-sim", ["--alarm-interval", "0", "--status-interval", "20", "--stream", str(total),
                                       "--stream-rate", str(rate)])
    bridge = Bridge(BUILD, WORK, "cap-bridge", bridge_args(broker, sim, "cap.db", "--outbox-max-entries", "100"))
    back_at = time.monotonic() + away
    try:
        check(bridge.log_has("outbox: full at 100 entries", 15), "the bridge logs that its outbox is full")
        check(wait_until(lambda: "sent the whole stream" in sim.err_text(), away), "the stream is sent")
        time.sleep(max(0.0, back_at - time.monotonic()))  # the broker stays away for its whole time
        check("the client has gone" not in sim.err_text() and "platform: link down" not in bridge.err_text(),
              "the platform's link holds while the broker is away for %d s" % away)
        broker.start()
        check(wait_until(lambda: len(set(stream_alarms(sub))) >= total, 30),
              "every alarm arrives (%d of %d)" % (len(set(stream_alarms(sub))), total))
        check_stream(stream_alarms(sub), total, "outbox at its cap")
        notes = [m[2] for m in sub.on("site1/link") if m[2] and m[2].get("dropped", 0) > 0]
        check(notes and "outbox was full" in notes[-1].get("note", "") and notes[-1].get("lost") == 0,
              "PREFIX/link says entries were dropped, none lost")
    finally:
        stop_all(bridge, sub, sim, broker)


def test_disk_full():
    """The outbox on a filesystem that fills up (a tmpfs of 16 MiB mounted
    here, the rest taken by a filler file): the library is held back, no
    alarm is lost, and once there is room again every alarm arrives. The
    filler takes 6 MiB before the bridge starts, so that removing it always
    gives back room enough for the log up to its first fold (4 MB), however
    fast the outbox's own log grew before the filler took the rest."""
    mnt = os.path.join(WORK, "small-fs")
    os.makedirs(mnt, exist_ok=True)
    try:
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16m", "tmpfs", mnt], check=True, capture_output=True,
                       timeout=10)
    except (OSError, subprocess.SubprocessError) as e:
        print("   SKIPPED: cannot mount a small tmpfs here (%s); it needs root and the mount permission" % e)
        return
    total = 3000
    broker = sim = sub = bridge = None
    try:
        broker = Broker(WORK, "full-broker")
        sub = Subscriber(WORK, "full-sub", broker.port, "site1/#")
        sim = Sim(BUILD, WORK, "full-sim", ["--alarm-interval", "0", "--status-interval", "0", "--stream",
                                            str(total), "--stream-rate", "500"])
        filler = os.path.join(mnt, "filler")
        with open(filler, "wb") as f:
            f.write(b"\0" * (6 << 20))
        outbox = os.path.join(mnt, "full.db")
        bridge = Bridge(BUILD, WORK, "full-bridge", bridge_args(broker, sim, "unused.db", "--outbox", outbox))
        check(wait_until(lambda: len(stream_alarms(sub)) >= 200, 10), "alarms flow before the disk fills")
        # Unbuffered: a buffered file would try its rest again at the close,
        # on the full disk, and fail there.
        with open(filler, "ab", buffering=0) as f:
            try:
                while True:
                    f.write(b"\0" * 65536)
            except OSError:
                pass
        check(bridge.log_has("cannot store", 10), "the bridge says it cannot store: %s" %
              bridge.err_text().strip().splitlines()[-1:])
        time.sleep(2)  # held back a while (nothing to wait for: the disk stays full)
        os.remove(filler)
        check(wait_until(lambda: len(set(stream_alarms(sub))) >= total, 30),
              "every alarm arrives once there is room (%d of %d)" % (len(set(stream_alarms(sub))), total))
        check_stream(stream_alarms(sub), total, "disk full")
        links = [m[2] for m in sub.on("site1/link") if m[2] and m[2].get("bridge") == "up"]
        check(links and all(l.get("lost") == 0 for l in links), "PREFIX/link says nothing was lost: %s" % links[-1:])
        check("storing again" in bridge.err_text(), "the bridge says it stores again")
    finally:
        stop_all(bridge, sub, sim, broker)
        subprocess.run(["umount", mnt], capture_output=True, timeout=30)


def sim_data_with(name, replace):
    """The simulator's own data with one text replaced: a data file for --data."""
    src = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "platform-sim", "sim_data.txt")
    with open(src, "rb") as f:
        text = f.read()
    for old, new in replace:
        assert old in text
        text = text.replace(old, new)
    path = os.path.join(WORK, name + "-data.txt")
    with open(path, "wb") as f:
        f.write(text)
    return path


def test_unsafe_topic_text():
    """A machine whose ip text holds a byte MQTT will not take in a topic
    (0x7F) and one with a '+': their topic levels are made safe, and every
    machine's messages flow without the link to the broker being lost."""
    data = sim_data_with("unsafe", [(b"ip=192.168.1.20 ", b"ip=192.168.1.\x7f20 "), (b"ip=192.168.1.21 ", b"ip=10+1 ")])
    broker = Broker(WORK, "unsafe-broker")
    sim = Sim(BUILD, WORK, "unsafe-sim", ["--data", data, "--alarm-interval", "50", "--status-interval", "100"])
    sub = Subscriber(WORK, "unsafe-sub", broker.port, "site1/#")
    bridge = Bridge(BUILD, WORK, "unsafe-bridge", bridge_args(broker, sim, "unsafe.db"))
    try:
        def topics():
            return {m[1] for m in sub.messages()}

        want = {"site1/alarm/192.168.1._20/7000", "site1/alarm/10_1/7000", "site1/alarm/192.168.1.22/7001"}
        check(wait_until(lambda: want <= topics(), 15), "every machine's alarms arrive: %s" % sorted(topics()))
        alarm = [m[2] for m in sub.on("site1/alarm/192.168.1._20/")][:1]
        check(alarm and alarm[0]["ip"] == "192.168.1.\x7f20", "the payload keeps the ip as it is")
        check("link lost" not in bridge.err_text(), "the link to the broker is never lost")
        statuses = [m[2]["seq"] for m in sub.on("site1/machine/")]
        check(len(statuses) == len(set(statuses)), "no status is published twice")
    finally:
        stop_all(bridge, sub, sim, broker)


def retained_snapshot(port, topic):
    """{topic: payload without seq} of what the broker holds retained."""
    r = subprocess.run(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(port), "-t", topic, "--retained-only",
                        "-W", "1", "-F", "%t %p"], capture_output=True, timeout=10)
    out = {}
    for line in r.stdout.decode("utf-8", "replace").splitlines():
        t, _, payload = line.partition(" ")
        try:
            doc = json.loads(payload)
        except ValueError:
            continue
        doc.pop("seq", None)
        doc.pop("epoch", None)  # new at each start
        out[t] = doc
    return out


def test_site_state():
    """The state of machines, areas and zones on retained topics, from the
    alarms and statuses; after a kill -9 and a restart with the broker's
    copies gone, the bridge publishes the same state from its file."""
    for suffix in ("", "-wal", "-shm"):  # a state of its own, whoever ran here before
        if os.path.exists(os.path.join(WORK, "state.db" + suffix)):
            os.remove(os.path.join(WORK, "state.db" + suffix))
    broker = Broker(WORK, "state-broker")
    sim = Sim(BUILD, WORK, "state-sim", ["--alarm-interval", "20", "--status-interval", "300"])
    args = bridge_args(broker, sim, "state.db")
    bridge = Bridge(BUILD, WORK, "state-bridge", args)
    sub = Subscriber(WORK, "state-sub", broker.port, "site1/#")
    again = None
    try:
        check(wait_until(lambda: len(sub.on("site1/alarm/")) >= 60, 15), "alarms flow")
        publish(broker.port, "site1/cmd/place", json.dumps({"machine": 1, "area": 2, "user": 7}))
        publish(broker.port, "site1/cmd/remove", json.dumps({"machine": 1, "area": 1, "user": 5}))
        check(wait_until(lambda: len([m for m in sub.on("site1/alarm/") if m[2]["cidcode"] == "401"]) >= 2, 5),
              "the arm and the disarm come back as alarms")
        sim.stop()
        check(wait_until(lambda: any(m[2].get("platform") == "down" for m in sub.on("site1/link")), 10),
              "the platform link goes down")
        before = {}

        def settled():
            nonlocal before
            now = retained_snapshot(broker.port, "site1/state/#")
            same = now == before and now
            before = now
            return same

        check(wait_until(settled, 20, step=0), "the state settles")
        a2 = before.get("site1/state/area/192.168.1.20/7000/2", {})
        a1 = before.get("site1/state/area/192.168.1.20/7000/1", {})
        check(a2.get("arming") == "armed" and a2.get("arming_user") == 7, "area 2 armed by user 7: %s" % a2)
        check(a1.get("arming") == "disarmed" and a1.get("open_alarms") == [], "area 1 disarmed, no open alarm: %s" % a1)
        # What the alarms said, replayed here: the last event of each zone.
        last = {}
        for _, _, a in sub.on("site1/alarm/"):
            if not a["cidcode"].startswith("4"):
                last[(a["ip"], a["port"], a["partcode"], a["guardcode"])] = a["cidcode"]
        zones = {(d["ip"], d["port"], d["area"], d["zone"]): d["last_event"]["cidcode"]
                 for t, d in before.items() if "/state/zone/" in t}
        check(zones == last, "each zone's last event is its last alarm (%d zones)" % len(last))
        machines = [d for t, d in before.items() if "/state/machine/" in t]
        check(len(machines) == 3 and all(d["status"] in ("online", "offline") for d in machines),
              "three machines with their status: %s" % [d.get("status") for d in machines])

        bridge.stop(signal.SIGKILL)
        for t in before:  # the broker forgets its copies
            publish(broker.port, t, "", ["-r"])
        check(wait_until(lambda: not retained_snapshot(broker.port, "site1/state/#"), 5), "the broker's copies are gone")
        again = Bridge(BUILD, WORK, "state-bridge2", args)
        after = {}

        def republished():
            nonlocal after
            after = retained_snapshot(broker.port, "site1/state/#")
            return after == before

        check(wait_until(republished, 15, step=0), "after kill -9 and a restart the state is the same (%d of %d topics)"
              % (len([t for t in after if after[t] == before.get(t)]), len(before)))
    finally:
        stop_all(again, bridge, sub, sim, broker)


def http_get(port, path):
    """(status, body text); (0, reason) when nothing answers."""
    try:
        with urllib.request.urlopen("http://127.0.0.1:%d%s" % (port, path), timeout=5) as r:
            return r.status, r.read().decode("utf-8")
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode("utf-8")
    except OSError as e:
        return 0, str(e)


def metric(text, name):
    for line in text.splitlines():
        if line.startswith(name + " "):
            return float(line.split()[-1])
    return None


def test_http_health_and_metrics():
    """/health answers 200 only while the platform link and the broker link
    are up, the outbox is below its cap and the publisher makes progress;
    each is cut in turn and the reason comes with the 503. /metrics counts
    what happened."""
    if subprocess.run([os.path.join(BUILD, "sdk4200-bridge"), "--http", "1", "--version"], capture_output=True,
                      timeout=10).returncode != 0:
        print("   skipped: the bridge was built without its HTTP side")
        return
    broker = Broker(WORK, "http-broker", persistence=True)
    sim = Sim(BUILD, WORK, "http-sim", ["--alarm-interval", "20", "--status-interval", "0"])
    sim_port = sim.port
    port = free_port()
    # A lasting session: every alarm reaches it across the broker's restart.
    sub = Subscriber(WORK, "http-sub", broker.port, "site1/#", ["-c", "-i", "http-sub"])
    bridge = Bridge(BUILD, WORK, "http-bridge", bridge_args(broker, sim, "http.db", "--http", "127.0.0.1:%d" % port,
                                                            "--outbox-max-entries", "100", "--health-stall", "2",
                                                            "--keepalive", "60"))
    sim2 = None

    def health():
        status, body = http_get(port, "/health")
        try:
            return status, json.loads(body)["reasons"]
        except ValueError:
            return status, [body]

    def reason_is(text):
        return lambda: health()[0] == 503 and any(text in r for r in health()[1])

    try:
        check(wait_until(lambda: health() == (200, []), 10), "healthy once both links are up: %s" % (health(),))
        publish(broker.port, "site1/cmd/place", json.dumps({"id": "h1", "machine": 1, "area": 1, "user": 3}))
        publish(broker.port, "site1/cmd/place", "{nope")
        check(wait_until(lambda: len(sub.on("site1/cmd/result")) >= 2, 5), "the commands' results")

        # The broker stops reading: the link looks up, but nothing is acknowledged.
        os.kill(broker.proc.proc.pid, signal.SIGSTOP)
        try:
            check(wait_until(reason_is("published nothing"), 15), "a stalled publisher fails: %s" % (health(),))
            check(not any("broker link" in r for r in health()[1]), "the broker link itself still counts as up")
        finally:
            os.kill(broker.proc.proc.pid, signal.SIGCONT)
        check(wait_until(lambda: health() == (200, []), 15), "healthy again once the broker reads: %s" % (health(),))

        broker.stop()
        check(wait_until(reason_is("the broker link is down"), 10), "the broker link down fails: %s" % (health(),))
        check(wait_until(reason_is("the outbox is at its cap"), 15), "the outbox at its cap fails: %s" % (health(),))
        broker.start()
        check(wait_until(lambda: health() == (200, []), 20), "healthy again with the broker back: %s" % (health(),))

        sim.stop()
        check(wait_until(reason_is("the platform link is down"), 10), "the platform link down fails: %s" % (health(),))
        check(not any("broker" in r or "cap" in r for r in health()[1]), "not the other links' reasons: %s" %
              (health(),))
        sim2 = Sim(BUILD, WORK, "http-sim2", ["--alarm-interval", "0", "--status-interval", "0"], port=sim_port)
        check(wait_until(lambda: health() == (200, []), 30), "healthy again with the platform back: %s" % (health(),))

        status, text = http_get(port, "/metrics")
        check(status == 200, "/metrics answers")
        check(metric(text, 'sdk4200_bridge_commands_total{result="sent"}') == 1 and
              metric(text, 'sdk4200_bridge_commands_total{result="bad json"}') == 1, "commands by result")
        check(metric(text, 'sdk4200_bridge_connects_total{link="broker"}') == 2 and
              metric(text, 'sdk4200_bridge_connects_total{link="platform"}') == 2, "connects of each link")
        check(metric(text, "sdk4200_bridge_command_seconds_count") == 2, "the latency of each command")
        alarms_in = metric(text, 'sdk4200_bridge_messages_total{kind="alarm"}')
        check(wait_until(lambda: metric(http_get(port, "/metrics")[1], "sdk4200_bridge_outbox_entries") == 0, 10),
              "the outbox drains")
        text = http_get(port, "/metrics")[1]
        acks, sent = (metric(text, "sdk4200_bridge_acknowledgements_total"),
                      metric(text, "sdk4200_bridge_publishes_total"))
        alarms_out = len({(m[2]["seq"]) for m in sub.on("site1/alarm/")})
        check(alarms_in == alarms_out and sent >= acks > alarms_in,
              "alarms in %s, alarms out %s, publishes %s, acknowledged %s" % (alarms_in, alarms_out, sent, acks))
        check(metric(text, "sdk4200_bridge_outbox_oldest_age_seconds") == 0, "an empty outbox has no age")

        def outbox_counts():
            t = http_get(port, "/metrics")[1]
            return {k: metric(t, "sdk4200_bridge_outbox_" + k) for k in
                    ("offered_total", "removed_total", "dropped_total", "lost_total", "entries")}

        def entries_add_up():
            # A new outbox: every entry offered is removed, dropped, lost or still there.
            n = outbox_counts()
            return n["offered_total"] > alarms_in and n["offered_total"] == (
                n["removed_total"] + n["dropped_total"] + n["lost_total"] + n["entries"])
        check(wait_until(entries_add_up, 10), "the outbox's entries add up: %s" % outbox_counts())
        check(http_get(port, "/nowhere")[0] == 404, "an unknown path is 404")
    finally:
        stop_all(bridge, sub, sim, sim2, broker)


def test_command_safety():
    """In MQTT 5 a result carries its command's correlation data; a
    command older than the bound is refused as stale; where the settings
    hold user codes an operate command needs its user's code, which is
    never logged nor stored."""
    codes = os.path.join(WORK, "codes.conf")
    with open(codes, "w") as f:
        f.write("# user = code\n7 = 4711\n")
    broker = Broker(WORK, "safety-broker")
    sim = Sim(BUILD, WORK, "safety-sim", ["--alarm-interval", "0", "--status-interval", "0"])
    sub = Subscriber(WORK, "safety-sub", broker.port, "site1/cmd/result", ["-V", "mqttv5", "-F", "%D|%p"])
    bridge = Bridge(BUILD, WORK, "safety-bridge",
                    bridge_args(broker, sim, "safety.db", "--mqtt-version", "5", "--user-codes-file", codes,
                                "--log-level", "debug", "--command-max-age", "30"))
    v5 = ["-V", "mqttv5"]

    def results():
        out = {}
        for line in sub.out_text().splitlines():
            corr, _, payload = line.partition("|")
            try:
                doc = json.loads(payload)
            except ValueError:
                continue
            out[doc["id"]] = (corr, doc)
        return out

    try:
        check(bridge.log_has("platform: connected", 10), "the bridge connects")
        now_ms = int(time.time() * 1000)
        sent = [("ok", {"machine": 1, "area": 1, "user": 7, "code": "4711", "time_ms": now_ms}, "sent"),
                ("old", {"machine": 1, "area": 1, "user": 7, "code": "4711", "time_ms": now_ms - 60000}, "stale"),
                ("nocode", {"machine": 1, "area": 1, "user": 7}, "bad code"),
                ("wrong", {"machine": 1, "area": 1, "user": 7, "code": "4712"}, "bad code")]
        for ident, body, _ in sent:
            body = dict(body, id=ident)
            publish(broker.port, "site1/cmd/place", json.dumps(body), v5 + ["-D", "publish", "correlation-data",
                                                                             "corr-" + ident])
        check(wait_until(lambda: len(results()) >= len(sent), 10), "a result for each: %s" % results())
        got = results()
        for ident, _, expected in sent:
            corr, doc = got.get(ident, ("", {}))
            check(doc.get("result") == expected, "%s: %s, got %s" % (ident, expected, doc))
            check(corr == "corr-" + ident, "%s: the correlation data comes back (%r)" % (ident, corr))
        check(sim.err_text().count("operate_place") == 1, "only the command with its code reached the platform")
        publish(broker.port, "site1/cmd/machinelist", json.dumps({"id": "plain"}))
        check(wait_until(lambda: "plain" in results(), 5) and results()["plain"][0] == "",
              "no correlation data, none back")
    finally:
        stop_all(bridge, sub, sim, broker)
    with open(os.path.join(WORK, "safety.db"), "rb") as f:
        stored = f.read()
    check("4711" not in bridge.err_text() and "4712" not in bridge.err_text() and b"4711" not in stored,
          "the codes are neither logged nor stored")


GOLDEN_HA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "golden", "ha_discovery.json")

# The keys Home Assistant documents for MQTT discovery of these components
# (the abbreviations aside), and for a device.
HA_COMMON_KEYS = {"name", "unique_id", "device", "availability", "availability_mode", "state_topic",
                  "value_template", "json_attributes_topic", "json_attributes_template", "device_class",
                  "entity_category"}
HA_KEYS = {"binary_sensor": HA_COMMON_KEYS, "sensor": HA_COMMON_KEYS, "event": HA_COMMON_KEYS | {"event_types"},
           "alarm_control_panel": HA_COMMON_KEYS | {"command_topic", "command_template", "supported_features", "code",
                                                    "code_arm_required", "code_disarm_required"}}
HA_DEVICE_KEYS = {"identifiers", "name", "model", "sw_version", "via_device"}


def ha_configs(sub):
    """{topic: document, or None once removed} of the discovery topics, in order of arrival."""
    out = {}
    for line in sub.out_text().split("\n")[:-1]:
        topic, _, payload = line.partition(" ")
        if not topic.endswith("/config"):
            continue
        out[topic] = json.loads(payload) if payload not in ("", "(null)") else None
    return out


def test_ha_discovery():
    """Home Assistant discovery against golden documents with the
    documented keys only; a fake homeassistant/status online has it all
    sent again; a panel's arm becomes a place with the user of its code;
    a machine's entities go on request."""
    codes = os.path.join(WORK, "ha-codes.conf")
    with open(codes, "w") as f:
        f.write("7 = 4711\n")
    broker = Broker(WORK, "ha-broker")
    sim = Sim(BUILD, WORK, "ha-sim", ["--alarm-interval", "100", "--status-interval", "0"])
    ha = Subscriber(WORK, "ha-sub", broker.port, "homeassistant/#", ["-F", "%t %p"])
    sub = Subscriber(WORK, "ha-site", broker.port, "site1/#")
    bridge = Bridge(BUILD, WORK, "ha-bridge", bridge_args(broker, sim, "ha.db", "--ha-discovery", "--user-codes-file",
                                                          codes))
    m20 = "192_168_1_20_7000_70babf90"

    def machine_state(ip):
        got = [m[2] for m in sub.on("site1/state/machine/%s/" % ip) if m[2]]
        return got[-1] if got else {}

    try:
        check(wait_until(lambda: machine_state("192.168.1.20").get("id") == 1 and
                         any("_zone" in t and m20 in t for t in ha_configs(ha)) and
                         any(t.endswith(m20 + "_cid/config") and d and "一号仓库" in d["device"]["name"]
                             for t, d in ha_configs(ha).items()), 15),
              "discovery of machines, areas and zones, and the machines' numbers from the list")
        configs = ha_configs(ha)
        version = subprocess.run([os.path.join(BUILD, "sdk4200-bridge"), "--version"], capture_output=True,
                                 timeout=10).stdout.decode().split()[-1]
        normal = {}
        for topic, doc in configs.items():
            component = topic.split("/")[1]
            check(set(doc) <= HA_KEYS[component] and set(doc["device"]) <= HA_DEVICE_KEYS,
                  "%s: only documented keys: %s" % (topic, sorted(set(doc) - HA_KEYS[component])))
            check(doc["availability"] == [{"topic": "site1/link", "value_template":
                                           "{{ 'online' if value_json.bridge == 'up' else 'offline' }}"}],
                  "%s: the bridge's availability" % topic)
            if m20 in topic or "platform_link" in topic:
                text = json.dumps(doc, ensure_ascii=False, sort_keys=True).replace(version, "VERSION")
                zone = topic.rsplit("_zone", 1)[1].split("/")[0] if "_zone" in topic else None
                if zone:  # one zone stands for all: its number in the golden is {zone}
                    text = text.replace("zone" + zone, "zone{zone}").replace("zone " + zone, "zone {zone}")
                    text = text.replace("/1/%s\"" % zone, "/1/{zone}\"")
                    topic = topic.replace("zone" + zone, "zone{zone}")
                normal[topic] = json.loads(text)
        if os.environ.get("SDK_BRIDGE_WRITE_GOLDEN"):
            with open(GOLDEN_HA, "w") as f:
                json.dump(normal, f, ensure_ascii=False, indent=1, sort_keys=True)
        with open(GOLDEN_HA) as f:
            golden = json.load(f)
        for topic in golden:
            check(normal.get(topic) == golden[topic], "%s: as the golden document: %s" % (topic, normal.get(topic)))

        # Home Assistant restarts and says so: everything goes out again.
        before = ha.out_text().count("/platform_link/config ")
        publish(broker.port, "homeassistant/status", "online")
        check(wait_until(lambda: ha.out_text().count("/platform_link/config ") > before and
                         ha.out_text().count("_area1/config ") >= 2 * 1, 5), "homeassistant/status online re-sends")

        # A panel's arm: a place for the user whose code it carries.
        panel = configs["homeassistant/alarm_control_panel/sdk4200_site1/%s_area1/config" % m20]
        publish(broker.port, panel["command_topic"], json.dumps({"action": "ARM_AWAY", "code": "4711"}))
        publish(broker.port, panel["command_topic"], json.dumps({"action": "DISARM", "code": "1111"}))
        check(wait_until(lambda: "operate_place (0x0305) words 1 7 0 0 1" in sim.err_text(), 5),
              "the arm reaches the platform as user 7's place")
        results = lambda: [m[2] for m in sub.on("site1/cmd/result")]
        check(wait_until(lambda: any(r["result"] == "bad code" and r["command"] == "remove" for r in results()), 5),
              "a wrong code is refused: %s" % results())
        check("operate_remove" not in sim.err_text(), "the refused disarm did not reach the platform")
        check(wait_until(lambda: any(m[2] and m[2].get("arming") == "armed"
                                     for m in sub.on("site1/state/area/192.168.1.20/7000/1")), 5),
              "the panel's state topic says armed")

        # Forgotten on request: its entities are removed (empty documents).
        publish(broker.port, "site1/ha/forget", json.dumps({"ip": "192.168.1.21", "port": 7000}))
        m21 = [t for t in configs if "192_168_1_21_7000" in t]
        check(wait_until(lambda: all(ha_configs(ha).get(t, 0) is None for t in m21), 5),
              "the forgotten machine's %d entities are removed" % len(m21))
        check(any(r["command"] == "ha_forget" and r["result"] == "done" for r in results()), "the forget's result")
    finally:
        stop_all(bridge, ha, sub, sim, broker)


def chromium(args, timeout=60):
    """Headless Chromium; any address but loopback goes to a proxy that is
    not there, so the browser reaches nothing beyond this machine."""
    exe = shutil.which("chromium")
    base = [exe, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run", "--no-default-browser-check",
            "--disable-background-networking", "--disable-component-update", "--disable-sync", "--disable-extensions",
            "--disable-default-apps", "--disable-domain-reliability", "--metrics-recording-only",
            "--proxy-server=http://127.0.0.1:9", "--user-data-dir=" + os.path.join(WORK, "chromium-profile"),
            "--window-size=1280,1800", "--virtual-time-budget=6000"]
    return subprocess.run(base + args, capture_output=True, timeout=timeout)


def test_status_page():
    """The status page in a real browser: headless Chromium loads it from
    the bridge, the page polls /api/state, and the DOM shows the machines,
    the links, the outbox, the open alarms and the last events with their
    Chinese texts; a screenshot is kept beside the test's files."""
    if not shutil.which("chromium"):
        print("   skipped: chromium is not installed (Debian: chromium), the status page is not tried in a browser")
        return
    if subprocess.run([os.path.join(BUILD, "sdk4200-bridge"), "--http", "1", "--version"], capture_output=True,
                      timeout=10).returncode != 0:
        print("   skipped: the bridge was built without its HTTP side")
        return
    broker = Broker(WORK, "page-broker")
    sim = Sim(BUILD, WORK, "page-sim", ["--alarm-interval", "100", "--status-interval", "0"])
    port = free_port()
    sub = Subscriber(WORK, "page-sub", broker.port, "site1/alarm/#")
    bridge = Bridge(BUILD, WORK, "page-bridge", bridge_args(broker, sim, "page.db", "--http", str(port)))
    try:
        check(wait_until(lambda: len(sub.on("site1/alarm/")) >= 10, 15), "alarms flow")
        r = chromium(["--dump-dom", "http://127.0.0.1:%d/" % port])
        dom = r.stdout.decode("utf-8", "replace")
        check(r.returncode == 0 and "<table" in dom, "Chromium loads the page (%s)" % r.stderr.decode()[-300:])
        with open(os.path.join(WORK, "status-page.html"), "w") as f:
            f.write(dom)
        rows = re.findall(r'<tr data-machine="([^"]+)">(.*?)</tr>', dom, re.S)
        check(sorted(m for m, _ in rows) == ["192.168.1.20:7000", "192.168.1.21:7000", "192.168.1.22:7001"],
              "the three machines: %s" % [m for m, _ in rows])
        check(all("online" in cells for _, cells in rows), "each machine online")
        check(re.search(r'id="link-platform" class="up">up<', dom) and re.search(r'id="link-broker" class="up">up<', dom),
              "both links up")
        check(re.search(r'id="outbox-entries"[^>]*>\d+ of 1000000<', dom), "the outbox's entries and cap")
        memos = {m[2]["cidmemo"] for m in sub.on("site1/alarm/")}
        events = re.search(r'<table id="events">.*?</table>', dom, re.S)
        check(events and any(memo in events.group(0) for memo in memos if memo),
              "the last events with their Chinese texts")
        open_alarms = re.search(r'<table id="open-alarms">.*?</table>', dom, re.S)
        check(open_alarms and '<td class="alarm">' in open_alarms.group(0), "the open alarms")
        check(not re.search(r'(src|href)="(https?:)?//', dom), "nothing fetched from elsewhere")
        shot = os.path.join(WORK, "status-page.png")
        r = chromium(["--screenshot=" + shot, "http://127.0.0.1:%d/" % port])
        check(r.returncode == 0 and os.path.exists(shot) and os.path.getsize(shot) > 10000,
              "a screenshot is kept: %s" % shot)
        print("   status page: %d machines, screenshot %s" % (len(rows), shot))
    finally:
        stop_all(bridge, sub, sim, broker)


def platforms_conf(broker, outbox, platforms, *extra):
    """A settings file with a [platform] section per (name, sim, own prefix)."""
    lines = ["broker = 127.0.0.1:%d" % broker.port, "outbox = " + os.path.join(WORK, outbox), "prefix = site1"]
    lines += list(extra)
    for name, sim, own in platforms:
        lines += ["[platform]", "name = " + name, "address = 127.0.0.1:%d" % sim.port]
        lines += ["prefix = " + own] if own else []
    path = os.path.join(WORK, outbox + ".conf")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    return path


def test_named_platform():
    """A platform with a name: its topics under PREFIX/NAME, its payloads
    naming it, its commands on its own topics; the bridge's own state on
    PREFIX/link, where the broker's last will goes."""
    broker = Broker(WORK, "named-broker")
    sim = Sim(BUILD, WORK, "named-sim", ["--alarm-interval", "0", "--status-interval", "0", "--stream", "50"])
    sub = Subscriber(WORK, "named-sub", broker.port, "#")
    conf = platforms_conf(broker, "named.db", [("north", sim, None)])
    bridge = Bridge(BUILD, WORK, "named-bridge", ["--config", conf])
    try:
        check(wait_until(lambda: len(sub.on("site1/north/alarm/")) >= 50, 15), "the alarms arrive on PREFIX/NAME")
        alarms = sub.on("site1/north/alarm/")
        check([stream_index(m[2]) for m in alarms] == list(range(50)), "every alarm, in order")
        check(all(list(m[2].keys())[:3] == ["seq", "epoch", "platform"] and m[2]["platform"] == "north"
                  for m in alarms), "each payload names its platform after its number")
        check(not sub.on("site1/alarm/"), "nothing on the topics of a platform without a name")
        own = [m[2] for m in sub.on("site1/north/link") if m[1] == "site1/north/link"]
        check(own and own[-1]["platform"] == "up" and own[-1]["bridge"] == "up", "the platform's link: %s" % own[-1:])
        mine = [m[2] for m in sub.on("site1/link") if m[1] == "site1/link"]
        check(mine and mine[-1].get("platforms") == {"north": "up"} and mine[-1]["bridge"] == "up",
              "the bridge's own state names each platform's link: %s" % mine[-1:])
        publish(broker.port, "site1/north/cmd/place", json.dumps({"id": "n1", "machine": 1, "area": 2, "user": 7}))
        publish(broker.port, "site1/cmd/place", json.dumps({"id": "x1", "machine": 1, "area": 3, "user": 7}))
        check(wait_until(lambda: sub.on("site1/north/cmd/result"), 5), "the command's result on its platform's topic")
        check([(m[2]["id"], m[2]["result"]) for m in sub.on("site1/north/cmd/result")] == [("n1", "sent")],
              "only the platform's own command topic is taken: %s" % sub.on("site1/north/cmd/result"))
        check("operate_place (0x0305) words 1 7 0 0 2" in sim.err_text() and "words 1 7 0 0 3" not in sim.err_text(),
              "the command reaches the platform, the one on PREFIX/cmd/ does not")
        bridge.stop(signal.SIGKILL)
        check(wait_until(lambda: sub.on("site1/link")[-1][2] == {"seq": 0, "bridge": "gone", "platform": "unknown"},
                         5), "the last will on the bridge's own link topic")
    finally:
        bridge.stop()
        stop_all(sub, sim, broker)


def check_several_on_http(port, south_alarms):
    """/metrics, /health, /api/state and the status page with the second of
    two platforms lost; south_alarms() the alarms seen from it."""
    status, text = http_get(port, "/metrics")
    for name, up in [("north", 1), ("south", 0)]:
        check(metric(text, 'sdk4200_bridge_link_up{link="platform",platform="%s"}' % name) == up,
              "/metrics: %s's link %d" % (name, up))
    # Counted when delivered, seen by the subscriber a moment later.
    check(wait_until(lambda: metric(http_get(port, "/metrics")[1],
                                    'sdk4200_bridge_messages_total{platform="south",kind="alarm"}') == south_alarms(), 5),
          "/metrics: the second platform's %d alarms counted on their own" % south_alarms())
    status, text = http_get(port, "/health")
    check(status == 503 and json.loads(text)["reasons"] == ["the link to platform south is down"],
          "/health names the platform that is down: %s %s" % (status, text))
    status, text = http_get(port, "/api/state")
    state = json.loads(text) if status == 200 else {}
    platforms = state.get("platforms", [])
    check([(p["name"], p["link"]) for p in platforms] == [("north", "up"), ("south", "down")] and
          all(p["machines"] for p in platforms), "/api/state: each platform's link and machines: %s" % text[:300])
    if not shutil.which("chromium"):
        print("   skipped: chromium is not installed, the status page of two platforms is not tried in a browser")
        return
    dom = chromium(["--dump-dom", "http://127.0.0.1:%d/" % port]).stdout.decode("utf-8", "replace")
    links = re.findall(r'<tr class="platform-link"><th>Platform (\w+)</th><td class="(\w+)">', dom)
    check(links == [("north", "up"), ("south", "down")], "the page: a row for each platform's link: %s" % links)
    rows = re.findall(r'<tr data-machine="[^"]+"><td>(\w+) ', dom)
    check(sorted(rows) == sorted(p["name"] for p in platforms for _ in p["machines"]),
          "the page: each machine under its platform: %s" % rows)


def check_several_ha(broker, sub, north, south):
    """Home Assistant: each platform's entities, available while both its
    link topic and the bridge's say the bridge is up; a panel's arm reaches
    its own platform only."""
    def configs():
        return {t: d for _, t, d in sub.messages() if t.startswith("homeassistant/") and t.endswith("/config")}

    def machine_id():
        got = [m[2] for m in sub.on("other/south/state/machine/192.168.1.20/7000") if m[2]]
        return got[-1].get("id") if got else None

    check(wait_until(lambda: machine_id() == 1 and len(configs()) > 0, 15), "discovery, and the machine list")
    links = {t: d for t, d in configs().items() if t.endswith("/platform_link/config")}
    check(sorted(d["state_topic"] for d in links.values()) == ["other/south/link", "site1/north/link"],
          "a platform link entity for each: %s" % sorted(links))
    rule = "{{ 'online' if value_json.bridge == 'up' else 'offline' }}"
    for topic, doc in configs().items():
        own = doc["state_topic"].split("/state/")[0] if "/state/" in doc.get("state_topic", "") else None
        check(set(doc) <= HA_KEYS[topic.split("/")[1]] and doc.get("availability_mode") == "all" and
              doc["availability"][1] == {"topic": "site1/link", "value_template": rule} and
              (own is None or doc["availability"][0]["topic"] == own + "/link"),
              "%s: available with its platform's link and the bridge's" % topic)
    publish(broker.port, "other/south/ha/area/192.168.1.20/7000/1/set", json.dumps({"action": "ARM_AWAY"}))
    check(wait_until(lambda: "operate_place (0x0305) words 1 0 0 0 1" in south.err_text(), 5) and
          "words 1 0 0 0 1" not in north.err_text(), "a panel's arm reaches its own platform only")


def test_several_platforms():
    """Two platforms behind one bridge: each one's alarms on its own topics
    alone, in order; a command to one reaches that one only; one lost
    leaves the other up, its link saying so and its alarms going on."""
    broker = Broker(WORK, "multi-broker")
    quiet = ["--alarm-interval", "0", "--status-interval", "0"]
    north = Sim(BUILD, WORK, "multi-north", quiet + ["--stream", "1000", "--stream-rate", "100"])
    south = Sim(BUILD, WORK, "multi-south", quiet + ["--stream", "100", "--stream-rate", "100"])
    sub = Subscriber(WORK, "multi-sub", broker.port, "#")
    http = free_port()
    conf = platforms_conf(broker, "multi.db", [("north", north, None), ("south", south, "other/south")],
                          "http = %d" % http, "ha_discovery = yes")
    bridge = Bridge(BUILD, WORK, "multi-bridge", ["--config", conf])
    roots = {"north": "site1/north", "south": "other/south"}

    def links(name):
        return [m[2] for m in sub.on(roots[name] + "/link") if m[1] == roots[name] + "/link"]

    try:
        check(wait_until(lambda: len(sub.on("other/south/alarm/")) >= 100, 20), "the second platform's alarms arrive")
        publish(broker.port, "site1/north/cmd/place", json.dumps({"id": "n1", "machine": 1, "area": 2, "user": 7}))
        publish(broker.port, "other/south/cmd/remove", json.dumps({"id": "s1", "machine": 1, "area": 1, "user": 5}))
        check(wait_until(lambda: sub.on("site1/north/cmd/result") and sub.on("other/south/cmd/result"), 5),
              "each command's result on its platform's topic")
        for name, expected in [("north", [("n1", "sent")]), ("south", [("s1", "sent")])]:
            got = [(m[2]["id"], m[2]["result"]) for m in sub.on(roots[name] + "/cmd/result")]
            check(got == expected, "%s's results: %s" % (name, got))
        check("operate_place (0x0305) words 1 7 0 0 2" in north.err_text() and "operate_remove" not in north.err_text(),
              "the place reaches the first platform, the remove does not")
        check("operate_remove (0x0306) words 1 5 0 0 1" in south.err_text() and "operate_place" not in south.err_text(),
              "the remove reaches the second platform, the place does not")
        check_several_ha(broker, sub, north, south)

        south.stop()
        check(wait_until(lambda: links("south") and links("south")[-1]["platform"] == "down", 5),
              "the lost platform's link says down")
        down = links("south")[-1]
        check(down.get("reason"), "with the library's reason: %s" % down)
        states = [l["platform"] for l in links("north")]
        check("up" in states and "down" not in states[states.index("up"):],
              "the other platform's link stays up: %s" % states)
        check(wait_until(lambda: [m[2].get("platforms") for m in sub.on("site1/link")][-1:] ==
                         [{"north": "up", "south": "down"}], 5), "the bridge's own state names both links")
        check_several_on_http(http, lambda: len(sub.on("other/south/alarm/")))
        check(wait_until(lambda: len(sub.on("site1/north/alarm/")) >= 1000, 30), "the other platform's alarms go on")
        check(any(m[2]["seq"] > down["seq"] for m in sub.on("site1/north/alarm/")),
              "some of them after the first platform was lost")
        # The place is told back as an arming report of its own (not of the stream's code).
        alarms = [m for m in sub.messages() if "/alarm/" in m[1] and m[2] and m[2]["cidcode"] == "130"]
        for name, count in [("north", 1000), ("south", 100)]:
            mine = [m for m in alarms if m[2].get("platform") == name]
            check(all(m[1].startswith(roots[name] + "/alarm/") for m in mine), "%s's alarms on its own topics" % name)
            check([stream_index(m[2]) for m in mine] == list(range(count)), "%s: every alarm, in order" % name)
        check(len(alarms) == 1100, "no alarm of one on the other's topics, none twice (%d)" % len(alarms))

        def keys_once(pairs):
            keys = [k for k, _ in pairs]
            if len(set(keys)) != len(keys):
                raise ValueError("a key twice: %s" % keys)
            return dict(pairs)

        twice = []
        for line in sub.out_text().split("\n")[:-1]:
            try:
                json.loads(line.split(" ", 2)[2], object_pairs_hook=keys_once)
            except (ValueError, IndexError) as e:
                twice.append((line[:80], str(e)))
        check(not twice, "every payload is JSON with each key once: %s" % twice[:2])
    finally:
        check(bridge.stop() == 0, "SIGTERM stops the bridge")
        check(links("north")[-1:] and links("north")[-1]["bridge"] == "stopped" and
              links("south")[-1]["bridge"] == "stopped", "every platform's link says the bridge stopped")
        stop_all(sub, north, south, broker)


TESTS = {
    "topics": test_topics_and_commands,
    "settings": test_settings_errors,
    "broker-restart": test_broker_restart,
    "kill": test_kill_and_restart,
    "epoch": test_numbers_start_again,
    "two-bridges": test_two_bridges,
    "operator": test_operator_view,
    "clean-stop": test_clean_stop,
    "platform-lost": test_platform_lost,
    "tls": test_tls,
    "xml-password": test_xml_form_and_password,
    "cap": test_outbox_cap,
    "unsafe-topic": test_unsafe_topic_text,
    "disk-full": test_disk_full,
    "state": test_site_state,
    "http": test_http_health_and_metrics,
    "command-safety": test_command_safety,
    "ha": test_ha_discovery,
    "status-page": test_status_page,
    "named-platform": test_named_platform,
    "several-platforms": test_several_platforms,
}

if __name__ == "__main__":
    os.makedirs(WORK, exist_ok=True)
    chosen = sys.argv[3:] or list(TESTS)
    for name in chosen:
        start = time.monotonic()
        print("== bridge test: " + name)
        TESTS[name]()
        print("   %.1f s" % (time.monotonic() - start))
    if failures:
        print("%d check(s) failed" % len(failures))
        sys.exit(1)
    print("all bridge checks passed")

#!/usr/bin/env python3
"""A scripted monitor session against the simulator, both on 127.0.0.1.

    monitor_session.py SDK4200_SIM SDK4200_MONITOR

Each command goes to the monitor's standard input; the test then waits for
the simulator to log the request it received, decoded, and for the monitor
to print the message that answers it. Then the same commands with --json,
in both message forms, against the messages as delivered; the exit
statuses; bad input. Every wait is bounded.
"""
import json
import os
import queue
import re
import subprocess
import sys
import tempfile
import threading
import time

WAIT_S = 10


class Lines:
    """The lines of one stream, read on a thread, searched with a bound."""

    def __init__(self, stream, name):
        self.name = name
        self.seen = []
        self.fresh = queue.Queue()
        threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream):
        for raw in stream:
            self.fresh.put(raw.decode("utf-8", errors="replace").rstrip("\n"))
        self.fresh.put(None)

    def expect(self, pattern, what):
        """The first line not yet matched that matches pattern; that line is
        used up, the others stay for later expectations."""
        deadline = time.monotonic() + WAIT_S
        regex = re.compile(pattern)
        while True:
            for i, line in enumerate(self.seen):
                if regex.search(line):
                    del self.seen[i]
                    return line
            left = deadline - time.monotonic()
            try:
                line = self.fresh.get(timeout=max(left, 0.01))
            except queue.Empty:
                line = None
            if line is None and (left <= 0 or self.fresh.empty()):
                fail("%s: no line matching %r (%s); unmatched lines:\n  %s"
                     % (self.name, pattern, what, "\n  ".join(self.seen[-15:])))
            if line is not None:
                self.seen.append(line)


def fail(text):
    raise SystemExit("monitor session: FAILED: " + text)


def start_sim(sim, *args):
    proc = subprocess.Popen([sim, "--port", "0", "--alarm-interval", "0", "--status-interval", "0",
                             "--no-heartbeat-log", *args],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out = Lines(proc.stdout, "sdk4200-sim stdout")
    first = out.expect(r"^sdk4200-sim listening on 127\.0\.0\.1:\d+$", "the listening line")
    return proc, int(first.rsplit(":", 1)[1]), Lines(proc.stderr, "sdk4200-sim log")


def stop(proc):
    if proc.poll() is None:
        proc.terminate()
    try:
        proc.wait(timeout=WAIT_S)
    except subprocess.TimeoutExpired:
        proc.kill()
        fail("a process did not end when asked")


# command, what the simulator logs, what the monitor prints (regexes; the
# monitor's texts are converted to UTF-8)
SESSION = [
    # The answer to the list comes after the dictionary on the link, so
    # once it is in, the library holds the whole dictionary.
    ("list", r"received get_machinelist \(0x0400\)$",
     r'\{"message":"machinelist","count":3,"machines":\[\{"id":1,.*"name":"一号仓库"'),
    ("cid", None, r'\{"message":"cidinfo","cidcode":"130","cidlevel":2,"cidtype":"盗警","cidmemo":"盗窃报警"\}$'),
    ("area 1", r"received get_machine_areainfo \(0x0401\) machine 1$",
     r'\{"message":"areainfo","id":1,"result":1,"areas":\[\{"area":1,"armed":0,"state":"撤防"'),
    ("place 1 2 7", r"received operate_place \(0x0305\) words 1 7 0 0 2$",
     r'"message":"alarm".*"ip":"192\.168\.1\.20".*"eventflag":1,"eventtriger":0,"cidcode":"401",'
     r'"cidlevel":4,"cidtype":"布撤防","cidmemo":"用户布撤防","partcode":2,"guardcode":7\}$'),
    ("area 1", r"received get_machine_areainfo \(0x0401\) machine 1$",
     r'"area":2,"armed":1,"state":"布防"'),
    ("remove 1 2 7", r"received operate_remove \(0x0306\) words 1 7 0 0 2$",
     r'"eventflag":1,"eventtriger":1,"cidcode":"401".*"partcode":2,"guardcode":7\}$'),
    ("bypass 1 3 1", r"received operate_bypass \(0x0308\) words 1 0 3 0 1$",
     r'"eventflag":0,"eventtriger":1,"cidcode":"570".*"cidmemo":"防区旁路","partcode":1,"guardcode":3\}$'),
    ("place_gx204 3 2 4", r"received operate_place_gx204 \(0x0307\) words 3 2 0 4 0$",
     r'"ip":"192\.168\.1\.22".*"cidcode":"401".*"partcode":2,"guardcode":4\}$'),
    ("bypass_gx204 3 1 2 1", r"received operate_bypass_gx204 \(0x0309\) words 3 1 2 1 0$",
     r'"ip":"192\.168\.1\.22".*"cidcode":"570".*"partcode":1,"guardcode":2\}$'),
    ("place 99 1 1", r"received operate_place \(0x0305\) words 99 1 0 0 1$",
     r'^\S+ \S+ \{"message":"system","status":-1,"info":"未知错误消息"\}$'),
    ("place_gx204 1 1 1", r"refused: machine 1 is not a gx204",
     r'\{"message":"system","status":-1,"info":"未知错误消息"\}$'),
    ("form xml", r"received set_export_type \(0x0500\) form 2 \(XML\)$",
     r"result vexa_pax4200_client_set_export_type\(2\) = 1$"),
    ("list", r"received get_machinelist \(0x0400\)$",
     r'^\S+ \S+ <\?xml version="1.0" encoding="utf-8"\?><Response><message>machinelist</message>'
     r'<count>3</count><machine><id>1</id>.*<name>一号仓库</name>'),
    ("remove 1 1 3", r"received operate_remove \(0x0306\)",
     r"<message>alarm</message>.*<cidcode>401</cidcode>.*<partcode>1</partcode><guardcode>3</guardcode>"),
    ("cid", None, r"<message>cidinfo</message><cidcode>602</cidcode><cidlevel>5</cidlevel>"
                  r"<cidtype>测试</cidtype><cidmemo>定时测试报告</cidmemo>"),
    ("form json", r"received set_export_type \(0x0500\) form 1 \(JSON\)$",
     r"result vexa_pax4200_client_set_export_type\(1\) = 1$"),
]

# Results of the exports, as the monitor prints them.
RESULTS = {
    "cid": r"result vexa_pax4200_client_query_cidinfo\(\) = 1$",
    "list": r"result vexa_pax4200_client_get_machinelist\(\) = 1$",
    "area 1": r"result vexa_pax4200_client_get_machine_areainfo\(1\) = 1$",
    "place 1 2 7": r"result vexa_pax4200_client_operate_place\(1, 2, 7\) = 1516$",
    "remove 1 2 7": r"result vexa_pax4200_client_operate_remove\(1, 2, 7\) = 1516$",
    "bypass 1 3 1": r"result vexa_pax4200_client_operate_bypass\(1, 3, 1\) = 1516$",
    "place_gx204 3 2 4": r"result vexa_pax4200_client_operate_place_gx204\(3, 2, 4\) = 1516$",
    "bypass_gx204 3 1 2 1": r"result vexa_pax4200_client_operate_bypass_gx204\(3, 1, 2, 1\) = 1516$",
}

BAD_COMMANDS = [
    ("frobnicate", r'error: unknown command "frobnicate"'),
    ("place 1 2", r"error: usage: place A B C$"),
    ("area x", r'error: "x" is not a 32-bit whole number; usage: area N$'),
    ("form yaml", r"error: usage: form json\|xml$"),
]


def session(sim, monitor, run_dir):
    sim_proc, port, sim_log = start_sim(sim)
    mon = subprocess.Popen([monitor, "127.0.0.1", str(port)], stdin=subprocess.PIPE,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=run_dir)
    out = Lines(mon.stdout, "sdk4200-monitor")
    try:
        out.expect(r'^\S+ \S+ \{"message":"system","status":1,"info":"已经连接管理平台"\}$', "connected")
        sim_log.expect(r"sent the CID dictionary: 25 codes$", "the dictionary went out")
        for command, logged, printed in SESSION:
            mon.stdin.write((command + "\n").encode())
            mon.stdin.flush()
            if command in RESULTS:
                out.expect(RESULTS[command], "the result of " + command)
            if logged:
                sim_log.expect(logged, "the simulator's log of " + command)
            out.expect(printed, "the answer to " + command)
        for command, printed in BAD_COMMANDS:
            mon.stdin.write((command + "\n").encode())
            mon.stdin.flush()
            out.expect(printed, "the error for " + command)
        mon.stdin.write(b"quit\n")
        mon.stdin.flush()
        out.expect(r'\{"message":"system","status":0,"info":"已经断开管理平台"\}$', "disconnected")
        if mon.wait(timeout=WAIT_S) != 0:
            fail("the monitor ended with status %d after quit" % mon.returncode)
    finally:
        stop(mon)
        stop(sim_proc)


def raw_and_count(sim, monitor, run_dir):
    """--raw prints the GBK bytes; --count ends the monitor by itself."""
    sim_proc, port, _ = start_sim(sim)
    try:
        r = subprocess.run([monitor, "--raw", "--count", "1", "127.0.0.1", str(port)], stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=WAIT_S, cwd=run_dir)
        expected = '{"message":"system","status":1,"info":"已经连接管理平台"}'.encode("gbk")
        lines = r.stdout.splitlines()
        if r.returncode != 0 or len(lines) != 1 or not lines[0].endswith(expected):
            fail("--raw --count 1 printed %r (status %d)" % (r.stdout, r.returncode))
    finally:
        stop(sim_proc)


def faults(sim, monitor, run_dir):
    """The simulator's fault switches end the link as the library sees it;
    without --auto-reconnect the monitor then ends by itself with status 3,
    long before its --duration. With it, a link still down at the end is
    status 3 as well."""
    cases = [(["--close-after", "1"], []), (["--wrong-magic-after", "1"], []),
             (["--close-after", "1"], ["--auto-reconnect", "--duration", "3"])]
    for switch, options in cases:
        sim_proc, port, sim_log = start_sim(sim, *switch)
        try:
            argv = [monitor, *(options or ["--duration", "600"]), "127.0.0.1", str(port)]
            r = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, timeout=WAIT_S, cwd=run_dir)
            text = r.stdout.decode("utf-8", errors="replace")
            err = r.stderr.decode("utf-8", errors="replace")
            wanted = "sdk4200-monitor: the link to 127.0.0.1:%d was lost%s\n" % (
                port, " and not re-established" if options else "")
            if r.returncode != 3 or '"status":0,"info":"已经断开管理平台"' not in text or err != wanted:
                fail("%s %s: status %d, stderr %r, output:\n%s"
                     % (" ".join(switch), " ".join(options), r.returncode, err, text))
            sim_log.expect("as asked$", "the simulator's note of the fault")
        finally:
            stop(sim_proc)


# The --json runs: the same commands in each run, against a fresh simulator,
# so that each run meets the same machines.
JSON_SCRIPT = ["wait 500", "cid", "list", "area 1", "place 1 2 7", "wait 500", "area 1", "place 99 1 1",
               "wait 500", "quit"]


def scripted_run(sim, monitor, run_dir, *options):
    sim_proc, port, _ = start_sim(sim)
    try:
        argv = [monitor, *options]
        for command in JSON_SCRIPT:
            argv += ["--exec", command]
        r = subprocess.run(argv + ["127.0.0.1", str(port)], stdin=subprocess.DEVNULL, capture_output=True,
                           timeout=WAIT_S, cwd=run_dir)
    finally:
        stop(sim_proc)
    if r.returncode != 0:
        fail("%s: status %d, stderr %r" % (" ".join(options), r.returncode, r.stderr))
    return r


def json_lines(r, options):
    """Every line of standard output is one JSON object, and there is nothing else."""
    objects = []
    for line in r.stdout.decode("utf-8").split("\n")[:-1]:
        try:
            value = json.loads(line)
        except ValueError as error:
            fail("%s: a line that is no JSON (%s): %r" % (" ".join(options), error, line))
        if not isinstance(value, dict):
            fail("%s: a line that is no object: %r" % (" ".join(options), line))
        objects.append(value)
    if not r.stdout.endswith(b"\n"):
        fail("%s: output does not end with a line break" % " ".join(options))
    return objects


def json_output(sim, monitor, run_dir):
    """--json prints the delivered messages' values, the same in both forms,
    and --filter keeps the kinds it names; results go to standard error."""
    raw = scripted_run(sim, monitor, run_dir, "--raw")
    # The messages as delivered (GBK, JSON), without the time and the results.
    texts = [line.split(b" ", 2)[2] for line in raw.stdout.splitlines()]
    delivered = [json.loads(text.decode("gbk")) for text in texts if not text.startswith(b"result ")]
    kinds = [m["message"] for m in delivered]
    for kind in ("system", "machine", "cidinfo", "machinelist", "areainfo", "alarm"):
        if kind not in kinds:
            fail("the scripted run delivered no %s message: %r" % (kind, kinds))
    for options in (["--json"], ["--json", "--xml"]):
        r = scripted_run(sim, monitor, run_dir, *options)
        objects = json_lines(r, options)
        if objects != delivered:
            first = next((i for i, (a, b) in enumerate(zip(objects, delivered)) if a != b), min(len(objects), len(delivered)))
            fail("%s: message %d differs from the delivered one:\n  %r\n  %r"
                 % (" ".join(options), first, objects[first:first + 1], delivered[first:first + 1]))
        if b"sdk4200-monitor: result vexa_pax4200_client_operate_place(1, 2, 7) = 1516" not in r.stderr:
            fail("%s: the results are not on standard error: %r" % (" ".join(options), r.stderr))
    options = ["--json", "--filter", "alarm,cidinfo"]
    filtered = json_lines(scripted_run(sim, monitor, run_dir, *options), options)
    if filtered != [m for m in delivered if m["message"] in ("alarm", "cidinfo")]:
        fail("--filter alarm,cidinfo printed %r" % filtered)


def version(sim, monitor, run_dir):
    """Both tools name the version of the header they are built with."""
    header = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "include", "SDK4200Client.h")
    with open(header, encoding="utf-8") as f:
        wanted = re.search(r'#define SDK4200CLIENT_VERSION_STRING "([^"]+)"', f.read()).group(1)
    for tool, name in ((sim, "sdk4200-sim"), (monitor, "sdk4200-monitor")):
        r = subprocess.run([tool, "--version"], stdin=subprocess.DEVNULL, capture_output=True, timeout=WAIT_S)
        if r.returncode != 0 or r.stdout != ("%s %s\n" % (name, wanted)).encode():
            fail("%s --version: status %d, %r" % (name, r.returncode, r.stdout))


def bad_input(sim, monitor, run_dir):
    """Bad arguments and bad files get one line on stderr and a non-zero status."""
    bad_file = os.path.join(run_dir, "bad-data.txt")
    with open(bad_file, "w", encoding="utf-8") as f:
        f.write("machine id=1 ip=10.0.0.1 port=1 commtype=0 model=standard areas=1 zones=1 name=x\n")
        f.write("cid code=130 level=1 type=盗警 memo=这一段描述对于三十二个字节的字段来说太长了\n")
    listening, port, _ = start_sim(sim)
    cases = [
        ([sim, "--port", "70000"], 2, "--port takes a whole number"),
        ([sim, "--bogus"], 2, "unknown option --bogus"),
        ([sim, "--bind", "localhost"], 2, "--bind takes a dotted IPv4 address"),
        ([sim, "--data", os.path.join(run_dir, "missing.txt")], 1, "cannot open the file"),
        ([sim, "--data", bad_file], 1, "bad-data.txt:2: memo= takes"),
        ([sim, "--port", str(port)], 1, "cannot listen on 127.0.0.1:%d" % port),
        ([monitor, "--count", "0"], 2, "--count takes a whole number"),
        ([monitor, "example.com"], 2, "HOST must be a dotted IPv4 address"),
        ([monitor, "127.0.0.1", "0"], 2, "PORT must be a whole number"),
        ([monitor, "--frob"], 2, "unknown option --frob"),
        ([monitor, "--filter", "alarm,bogus"], 2, '--filter takes alarm, machine, system, cidinfo or answer, not "bogus"'),
        ([monitor, "--json", "--raw"], 2, "--json and --raw exclude each other"),
    ]
    try:
        for argv, status, message in cases:
            r = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, timeout=WAIT_S, cwd=run_dir)
            err = r.stderr.decode("utf-8", errors="replace").splitlines()
            if r.returncode != status or len(err) != 1 or message not in err[0]:
                fail("%s: status %d, stderr %r; wanted status %d and one line with %r"
                     % (" ".join(argv[1:]), r.returncode, err, status, message))
    finally:
        stop(listening)
    # Nothing listens on the port the simulator just left: the connect is
    # refused at once, and the monitor does not claim a time-out.
    r = subprocess.run([monitor, "--timeout", "5", "127.0.0.1", str(port)], stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=WAIT_S, cwd=run_dir)
    if r.returncode != 1 or r.stderr != b"sdk4200-monitor: cannot connect to 127.0.0.1:%d: refused " \
            b"(nothing listens there, or the address cannot be reached)\n" % port:
        fail("a refused connect: status %d, stderr %r" % (r.returncode, r.stderr))


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: monitor_session.py SDK4200_SIM SDK4200_MONITOR")
    sim, monitor = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    with tempfile.TemporaryDirectory() as run_dir:
        for check in (session, raw_and_count, json_output, faults, version, bad_input):
            check(sim, monitor, run_dir)
            print("monitor session: %s passed" % check.__name__)


if __name__ == "__main__":
    main()

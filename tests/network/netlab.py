"""A small network of namespaces for tests over real interfaces.

Each party (a platform, a host, a broker...) gets a namespace of its own,
joined to a router namespace by a veth pair (or, for a party with a delay,
by two vde switches with a wirefilter between them). Faults are nftables
rules in the router's forward chain, so they act on the path between
parties and never on a party's own loopback. Addresses are 10.42.K.2 for
the K-th party (the router is 10.42.K.1); they exist only inside the
namespaces, so nothing a test sends can leave the machine.

Names carry a prefix with the creating process's id, so that parallel runs
never collide, and a run removes the namespaces of earlier runs whose
process is gone (a run killed with SIGKILL cannot clean up after itself).
"""

import atexit
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

PREFIX = "s4nl"
_NAME = re.compile(r"^%s(\d+)-" % PREFIX)
_TABLE = "netlab"


def _ip(*args, check=True):
    return subprocess.run(["ip", *args], check=check, capture_output=True, text=True)


def _alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def _netns_list():
    r = _ip("netns", "list", check=False)
    return [line.split()[0] for line in r.stdout.splitlines() if line.strip()]


def _remove_netns(name):
    """Kills whatever still runs in the namespace, then removes it."""
    for _ in range(50):
        pids = _ip("netns", "pids", name, check=False).stdout.split()
        if not pids:
            break
        for p in pids:
            try:
                os.kill(int(p), signal.SIGKILL)
            except (ProcessLookupError, ValueError):
                pass
        time.sleep(0.05)
    _ip("netns", "del", name, check=False)


def remove_leftovers():
    """Removes the namespaces of earlier runs whose process has ended."""
    for name in _netns_list():
        m = _NAME.match(name)
        if m and int(m.group(1)) != os.getpid() and not _alive(int(m.group(1))):
            _remove_netns(name)


def available():
    """(True, "") where namespaces, nftables and vde2 can be used, else (False, why)."""
    if os.geteuid() != 0:
        return False, "not root"
    for tool in ("ip", "nft", "vde_switch", "wirefilter"):
        if not shutil.which(tool):
            return False, "%s is not installed" % tool
    probe = "%s%d-probe" % (PREFIX, os.getpid())
    r = _ip("netns", "add", probe, check=False)
    if r.returncode != 0:
        return False, "ip netns add failed: " + r.stderr.strip()
    try:
        r = subprocess.run(["ip", "netns", "exec", probe, "nft", "add", "table", "inet", _TABLE],
                           capture_output=True, text=True)
        if r.returncode != 0:
            return False, "nftables does not work here: " + r.stderr.strip()
        # A delayed path's vde switches make tap devices.
        r = _ip("-n", probe, "tuntap", "add", "dev", "t0", "mode", "tap", check=False)
        if r.returncode != 0:
            return False, "no tap devices here (/dev/net/tun): " + r.stderr.strip()
    finally:
        _remove_netns(probe)
    return True, ""


_labs = []


def _cleanup_all():
    for lab in list(_labs):
        lab.close()


def _on_signal(signum, _frame):
    # Turn a kill into an exit, so that every lab's close runs.
    raise SystemExit(128 + signum)


atexit.register(_cleanup_all)
for _sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
    signal.signal(_sig, _on_signal)


class Lab:
    """Parties joined by a router. Use as a context manager; close() is idempotent.

    parties: names, in order (party K gets 10.42.K.2).
    delays:  {party: wirefilter delay}, e.g. {"host": "LR200+50"}: that
             party's link goes through vde switches and a wirefilter.
             L->R is party -> router, R->L router -> party; a value with
             neither applies both ways; "+J" adds a uniform jitter of J ms.
    """

    def __init__(self, name, parties, delays=None):
        remove_leftovers()
        self.name = name
        self.parties = list(parties)
        self.delays = dict(delays or {})
        self._base = "%s%d-%s" % (PREFIX, os.getpid(), name)
        self._procs = []
        self._faults = {}
        self._closed = False
        self._dir = tempfile.mkdtemp(prefix="netlab-")
        _labs.append(self)
        try:
            self._build()
        except BaseException:
            self.close()
            raise

    # -- topology ---------------------------------------------------------
    def ns(self, party):
        return "%s-%s" % (self._base, "r" if party == "router" else party)

    def index(self, party):
        return self.parties.index(party) + 1

    def addr(self, party):
        return "10.42.%d.2" % self.index(party)

    def router_if(self, party):
        return "p%d" % self.index(party)

    def _build(self):
        router = self.ns("router")
        _ip("netns", "add", router)
        self.exec("router", ["sysctl", "-qw", "net.ipv4.ip_forward=1"])
        _ip("-n", router, "link", "set", "lo", "up")
        for party in self.parties:
            ns = self.ns(party)
            k = self.index(party)
            _ip("netns", "add", ns)
            _ip("-n", ns, "link", "set", "lo", "up")
            if party in self.delays:
                self._vde_link(party)
            else:
                # Made inside the namespaces: no name ever exists in the root one.
                _ip("-n", router, "link", "add", self.router_if(party), "type", "veth", "peer", "name",
                    "eth0", "netns", ns)
            _ip("-n", router, "addr", "add", "10.42.%d.1/24" % k, "dev", self.router_if(party))
            _ip("-n", router, "link", "set", self.router_if(party), "up")
            _ip("-n", ns, "addr", "add", "%s/24" % self.addr(party), "dev", "eth0")
            _ip("-n", ns, "link", "set", "eth0", "up")
            _ip("-n", ns, "route", "add", "default", "via", "10.42.%d.1" % k)
        self._apply()
        for party in self.parties:
            self._wait_path(party)

    def _wait_path(self, party):
        """Until the party reaches the router: a refused connect proves the path both ways
        (a vde path takes a moment to carry its first frames)."""
        probe = ("import socket,sys\ns=socket.socket();s.settimeout(1)\n"
                 "try: s.connect(('10.42.%d.1', 9))\nexcept ConnectionRefusedError: sys.exit(0)\n"
                 "except OSError: sys.exit(1)\nsys.exit(0)" % self.index(party))
        deadline = time.monotonic() + 30
        while True:
            if self.exec(party, [sys.executable, "-c", probe], check=False).returncode == 0:
                return
            if time.monotonic() > deadline:
                raise RuntimeError("%s does not reach the router" % party)
            time.sleep(0.2)

    def _vde_link(self, party):
        d = self._dir
        side = os.path.join(d, party + ".sw")
        rside = os.path.join(d, party + ".rsw")
        self._daemon(party, ["vde_switch", "-s", side, "-t", "eth0"])
        self._daemon("router", ["vde_switch", "-s", rside, "-t", self.router_if(party)])
        self._daemon("router", ["wirefilter", "-v", "%s:%s" % (side, rside), "-d", self.delays[party],
                                "-M", os.path.join(d, party + ".wf")])
        # The taps exist once the switches are up.
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            a = _ip("-n", self.ns(party), "link", "show", "eth0", check=False).returncode
            b = _ip("-n", self.ns("router"), "link", "show", self.router_if(party), check=False).returncode
            if a == 0 and b == 0:
                return
            time.sleep(0.05)
        raise RuntimeError("vde link for %s did not come up" % party)

    def _daemon(self, party, argv):
        # vde tools are started in the foreground and kept as children, so
        # that close() can end them like any other process of the lab. They
        # end at the end of their standard input: it stays an open pipe.
        self.spawn(party, argv, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)

    # -- processes --------------------------------------------------------
    def exec_argv(self, party, argv):
        return ["ip", "netns", "exec", self.ns(party), *argv]

    def exec(self, party, argv, **kw):
        check = kw.pop("check", True)
        kw.setdefault("capture_output", True)
        kw.setdefault("text", True)
        r = subprocess.run(self.exec_argv(party, argv), **kw)
        if check and r.returncode != 0:
            raise RuntimeError("%s in %s failed (%d): %s" % (" ".join(argv), party, r.returncode, r.stderr))
        return r

    def spawn(self, party, argv, **kw):
        """Starts argv inside the party's namespace; close() ends it."""
        p = subprocess.Popen(self.exec_argv(party, argv), **kw)
        self._procs.append(p)
        return p

    # -- faults -----------------------------------------------------------
    def _pair_rules(self, src, dst, extra):
        return ['iifname "%s" oifname "%s" %s drop' % (self.router_if(src), self.router_if(dst), extra)]

    def fault(self, key, src, dst, share=100, both=True):
        """Drops share % of the packets src -> dst (and dst -> src when both).

        key names the fault, so that heal(key) removes just it."""
        extra = "" if share >= 100 else "numgen random mod 100 < %d" % share
        rules = self._pair_rules(src, dst, extra)
        if both:
            rules += self._pair_rules(dst, src, extra)
        self._faults[key] = rules
        self._apply()

    def cut(self, a, b, key="cut"):
        self.fault(key, a, b)

    def cut_one_way(self, src, dst, key="cut"):
        self.fault(key, src, dst, both=False)

    def loss(self, a, b, share, key="loss"):
        self.fault(key, a, b, share=share)

    def heal(self, key=None):
        """Removes one fault, or all of them."""
        if key is None:
            self._faults.clear()
        else:
            self._faults.pop(key, None)
        self._apply()

    def _apply(self):
        rules = "\n".join("    " + r for rs in self._faults.values() for r in rs)
        # Replaced in one transaction: a fault never half applies.
        text = ("table inet {t}\ndelete table inet {t}\n"
                "table inet {t} {{\n  chain faults {{\n"
                "    type filter hook forward priority 0; policy accept;\n{r}\n  }}\n}}\n"
                ).format(t=_TABLE, r=rules)
        self.exec("router", ["nft", "-f", "-"], input=text)

    def set_delay(self, party, value, direction="LR"):
        """Changes a delayed party's wirefilter delay while it runs (direction LR, RL or "")."""
        import socket
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(5)
        s.connect(os.path.join(self._dir, party + ".wf"))
        try:
            s.sendall(("delay %s %s\n" % (direction, value)).strip().encode() + b"\n")
            got = b""
            deadline = time.monotonic() + 5
            while b"1000 Success" not in got and time.monotonic() < deadline:
                got += s.recv(4096)
        finally:
            s.close()
        if b"1000 Success" not in got:
            raise RuntimeError("wirefilter did not take the delay: %r" % got)

    # -- cleanup ----------------------------------------------------------
    def close(self):
        if self._closed:
            return
        self._closed = True
        for p in self._procs:
            if p.poll() is None:
                p.terminate()
        deadline = time.monotonic() + 5
        for p in self._procs:
            try:
                p.wait(timeout=max(0.1, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait(timeout=5)
        for party in self.parties + ["router"]:
            _remove_netns(self.ns(party))
        shutil.rmtree(self._dir, ignore_errors=True)
        if self in _labs:
            _labs.remove(self)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


if __name__ == "__main__":
    # netlab.py --check: exit 0 where labs can be made, else say why and exit 1.
    ok, why = available()
    if not ok:
        print(why)
    sys.exit(0 if ok else 1)

"""Delivery under load and the ways a client ends: nothing lost, nothing
reordered, every close returns, no event after it."""

from __future__ import annotations

import asyncio
import signal
import socket
import subprocess
import sys
import textwrap
import threading
import time
import unittest

from peer import MACHINE_LIST, Peer
from sdk4200 import Alarm, Client, ClientClosed, LinkDown, LinkUp, MachineList, MachineStatus
from support import WAIT_S, Lines, Simulator, next_of

STREAM = 3000


def stream_index(alarm: Alarm) -> int:
    """The number of a streamed alarm: its area and zone count it."""
    return alarm.partcode * 256 + alarm.guardcode


class SlowConsumerTest(unittest.TestCase):
    def test_a_slow_consumer_loses_nothing_and_keeps_the_order(self) -> None:
        with Simulator("--stream", str(STREAM)) as sim, Client() as client:
            client.connect("127.0.0.1", sim.port)
            # Reading nothing at first lets the whole stream pile up.
            sim.log.expect(r"sent the whole stream: %d alarm entries" % STREAM)
            numbers = []
            deadline = time.monotonic() + 60
            while len(numbers) < STREAM and time.monotonic() < deadline:
                event = client.next_event(WAIT_S)
                self.assertIsNotNone(event, "the stream stopped after %d alarms" % len(numbers))
                if isinstance(event, Alarm):
                    numbers.append(stream_index(event))
                    time.sleep(0.0002)
            self.assertEqual(numbers, list(range(STREAM)))
            self.assertEqual(client.lost, 0)
            self.assertIsNone(client.next_event(0.3))

    def test_aevents_waits_without_blocking_the_loop(self) -> None:
        async def run(client: Client) -> tuple:
            ticks = 0
            stop = asyncio.Event()

            async def tick() -> None:
                nonlocal ticks
                while not stop.is_set():
                    ticks += 1
                    await asyncio.sleep(0.01)

            ticker = asyncio.create_task(tick())
            numbers = []
            async for event in client.aevents(timeout=WAIT_S):
                if isinstance(event, Alarm):
                    numbers.append(stream_index(event))
                    if len(numbers) == 200:
                        break
            stop.set()
            await ticker
            return numbers, ticks

        # 200 alarms at 100/s: two seconds of waiting, the loop ticking.
        with Simulator("--stream", "200", "--stream-rate", "100") as sim, Client() as client:
            client.connect("127.0.0.1", sim.port)
            numbers, ticks = asyncio.run(run(client))
            self.assertEqual(numbers, list(range(200)))
            self.assertGreater(ticks, 20)


class CloseTest(unittest.TestCase):
    def test_close_from_a_handler_ends_serve(self) -> None:
        with Simulator("--alarm-interval", "20") as sim:
            client = Client()
            self.addCleanup(client.close)
            seen = []

            def on_alarm(event: Alarm) -> None:
                seen.append(event)
                if len(seen) == 3:
                    client.close()

            client.on(Alarm, on_alarm)
            client.connect("127.0.0.1", sim.port)
            client.serve(timeout=WAIT_S)
            self.assertTrue(client.closed)
            self.assertEqual(len(seen), 3)

    def test_close_from_another_thread_ends_the_iterator_and_the_deliveries(self) -> None:
        # Alarms as fast as the link takes them while the close comes.
        with Simulator("--stream", "1000000") as sim:
            client = Client()
            self.addCleanup(client.close)
            client.connect("127.0.0.1", sim.port)
            closer = threading.Timer(0.5, client.close)
            closer.start()
            for _ in client.events():
                pass
            closer.join(WAIT_S)
            self.assertFalse(closer.is_alive())
            # A delivery after the close would be queued behind its end
            # mark and come out here.
            time.sleep(0.3)
            self.assertRaises(ClientClosed, client.next_event, 0)

    def test_close_from_a_signal_handler_while_blocked_in_next_event(self) -> None:
        with Simulator() as sim:
            client = Client()
            self.addCleanup(client.close)
            client.connect("127.0.0.1", sim.port)
            previous = signal.signal(signal.SIGUSR1, lambda *_: client.close())
            try:
                # To the main thread itself: a signal to the process may
                # land on a library thread, which would not wake the wait.
                main = threading.main_thread().ident
                threading.Timer(0.3, signal.pthread_kill, (main, signal.SIGUSR1)).start()
                remaining = list(client.events(timeout=WAIT_S))
            finally:
                signal.signal(signal.SIGUSR1, previous)
            self.assertTrue(client.closed)
            self.assertIsInstance(remaining[0], LinkUp)
            self.assertTrue(all(isinstance(e, MachineStatus) for e in remaining[1:-1]))
            self.assertIsInstance(remaining[-1], LinkDown)

    def test_close_in_async_for_ends_every_async_consumer(self) -> None:
        # Whichever consumer takes the first alarm closes; the others may
        # be waiting, running, or listing themselves as the close wakes.
        async def consume(client: Client) -> int:
            count = 0
            async for event in client.aevents():
                count += 1
                if isinstance(event, Alarm):
                    client.close()
            return count

        async def late(client: Client) -> int:
            # Starts once the close has come and its end mark is taken.
            while not client.closed:
                await asyncio.sleep(0.01)
            return await consume(client)

        async def run(client: Client) -> list:
            consumers = [consume(client) for _ in range(3)] + [late(client)]
            return await asyncio.wait_for(asyncio.gather(*consumers), WAIT_S)

        with Simulator("--alarm-interval", "20") as sim:
            client = Client()
            self.addCleanup(client.close)
            client.connect("127.0.0.1", sim.port)
            counts = asyncio.run(run(client))
            self.assertTrue(client.closed)
            self.assertGreater(sum(counts), 0)

    def test_a_consumer_finding_the_queue_empty_after_the_close_ends(self) -> None:
        # The end mark in another taker's hands: the queue is empty, and
        # the wake-up that taker gives has already been given.
        async def run(client: Client) -> list:
            return [e async for e in client.aevents(timeout=WAIT_S)]

        client = Client()
        self.addCleanup(client.close)
        client.close()
        mark = client._queue.get_nowait()
        started = time.monotonic()
        self.assertEqual(asyncio.run(run(client)), [])
        self.assertLess(time.monotonic() - started, WAIT_S / 2)
        client._queue.put(mark)

    def test_interpreter_exit_with_an_open_client_ends_promptly(self) -> None:
        # A child interpreter with alarms flowing, an open client, one
        # thread blocked in events() and another one never reading.
        child = textwrap.dedent(
            """
            import sys, threading
            from sdk4200 import Client
            client = Client()
            client.connect("127.0.0.1", int(sys.argv[1]))
            if sys.argv[2] == "read":
                threading.Thread(target=lambda: [e for e in client.events()]).start()
            print("connected", flush=True)
            """
        )
        for reader in ("read", "none"):
            with self.subTest(reader=reader), Simulator("--alarm-interval", "5", "--stream", "100000") as sim:
                started = time.monotonic()
                done = subprocess.run(
                    [sys.executable, "-c", child, str(sim.port), reader], capture_output=True, timeout=WAIT_S * 3
                )
                self.assertEqual(done.returncode, 0, done.stderr.decode(errors="replace"))
                self.assertIn(b"connected", done.stdout)
                self.assertLess(time.monotonic() - started, WAIT_S)


# A parent with a link, and a child forked from it that tries the client and
# exits through the interpreter's exit (os.fork) or as a multiprocessing
# worker does; then the parent, told on stdin, asks for the machine list.
FORK_CHILD = textwrap.dedent(
    """
    import multiprocessing, os, sys, time
    from sdk4200 import Client, ClientClosed
    client = Client()
    client.connect("127.0.0.1", int(sys.argv[1]))

    def in_child():
        try:
            client.place(1, 1, 1)
        except ClientClosed:
            if list(client.events(timeout=0)) == [] and not client.connected:
                return
        sys.exit(3)

    started = time.monotonic()
    if sys.argv[2] == "fork":
        pid = os.fork()
        if pid == 0:
            in_child()
            sys.exit(0)
        code = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
    else:
        worker = multiprocessing.get_context("fork").Process(target=in_child)
        worker.start()
        worker.join(30)
        code = worker.exitcode
    print("child exited %s after %.1f s" % (code, time.monotonic() - started), flush=True)
    sys.stdin.readline()
    client.machine_list()
    print("asked", flush=True)
    sys.stdin.readline()
    """
)


class ReconnectTest(unittest.TestCase):
    def test_the_form_is_told_to_a_link_the_library_brought_back(self) -> None:
        # The simulator ends each link after 3 s; the library connects again
        # 18 to 21 s after the link went down.
        with Simulator("--close-after", "3") as sim, Client(auto_reconnect=True, form="xml") as client:
            client.connect("127.0.0.1", sim.port)
            sim.log.expect(r"received set_export_type \(0x0500\) form 2")
            next_of(client, LinkDown)
            next_of(client, LinkUp, timeout=30)
            sim.log.expect(r"received set_export_type \(0x0500\) form 2")
            client.machine_list()
            self.assertTrue(next_of(client, MachineList).text.startswith("<?xml"))


# A connect that cannot complete (the listener's backlog is full), given up
# by Ctrl-C, in the plain form and through asyncio.
CONNECT_CHILD = textwrap.dedent(
    """
    import asyncio, sys
    from sdk4200 import Client
    client = Client()
    try:
        print("connecting", flush=True)
        if sys.argv[2] == "sync":
            client.connect("127.0.0.1", int(sys.argv[1]), timeout=60)
        else:
            asyncio.run(client.aconnect("127.0.0.1", int(sys.argv[1]), timeout=60))
        print("connected", flush=True)
    except KeyboardInterrupt:
        print("interrupted, connected %s" % client.connected, flush=True)
    """
)

# A handler taking 50 ms per alarm and hundreds of alarms queued when the
# main thread ends.
DRAIN_CHILD = textwrap.dedent(
    """
    import sys, threading, time
    from sdk4200 import Alarm, Client
    client = Client(exit_drain=0.5)
    client.on(Alarm, lambda event: time.sleep(0.05))
    client.connect("127.0.0.1", int(sys.argv[1]))
    threading.Thread(target=client.serve).start()
    deadline = time.monotonic() + 10
    while client._queue.qsize() < 300 and time.monotonic() < deadline:
        time.sleep(0.01)
    print("queued %d" % client._queue.qsize(), flush=True)
    """
)


class ChildProcessTest(unittest.TestCase):
    def run_child(self, script: str, *args: str) -> "tuple[subprocess.Popen[bytes], Lines]":
        """A child interpreter running script; its output and errors as Lines."""
        child = subprocess.Popen(
            [sys.executable, "-c", script, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT
        )
        out = Lines(child.stdout)

        def end() -> None:
            child.kill()
            child.wait(WAIT_S)
            if child.stdin:
                child.stdin.close()
            out.close()

        self.addCleanup(end)
        return child, out

    def forked_child_leaves_the_parent_its_link(self, mode: str) -> None:
        with Peer() as peer:
            parent, out = self.run_child(FORK_CHILD, str(peer.port), mode)
            link = peer.connection()
            self.assertIn("child exited 0 ", out.expect(r"child exited"))
            assert parent.stdin is not None
            parent.stdin.write(b"\n")
            parent.stdin.flush()
            out.expect(r"^asked$")
            link.expect(MACHINE_LIST)
            self.assertFalse(link.ended.is_set(), "the child's exit ended the parent's link")
            self.assertEqual(len(peer.connections), 1)
            parent.stdin.close()
            self.assertEqual(parent.wait(WAIT_S), 0)

    def test_ctrl_c_gives_a_pending_connect_up(self) -> None:
        with socket.socket() as listener:
            listener.bind(("127.0.0.1", 0))
            listener.listen(0)
            port = listener.getsockname()[1]
            with socket.create_connection(("127.0.0.1", port)):  # fills the backlog
                for mode in ("sync", "asyncio"):
                    with self.subTest(mode=mode):
                        child, out = self.run_child(CONNECT_CHILD, str(port), mode)
                        out.expect(r"^connecting$")
                        # Time for the attempt to be under way; the child
                        # must be interrupted promptly either way.
                        time.sleep(0.3)
                        child.send_signal(signal.SIGINT)
                        out.expect(r"^interrupted, connected False$")
                        self.assertEqual(child.wait(WAIT_S), 0)

    def test_the_exit_drains_for_a_bounded_time_and_says_what_it_left(self) -> None:
        with Simulator("--stream", "2000") as sim:
            child, out = self.run_child(DRAIN_CHILD, str(sim.port))
            out.expect(r"^queued")
            # 300 events behind a 50 ms handler are 15 s of work.
            self.assertEqual(child.wait(WAIT_S), 0)
            left = int(out.expect(r"exit left \d+ events").split("left ")[1].split()[0])
            self.assertGreater(left, 100)

    def test_a_multiprocessing_fork_worker_leaves_the_parent_its_link(self) -> None:
        self.forked_child_leaves_the_parent_its_link("multiprocessing")

    def test_a_forked_child_exiting_through_the_interpreter_leaves_the_parent_its_link(self) -> None:
        self.forked_child_leaves_the_parent_its_link("fork")

if __name__ == "__main__":
    unittest.main()

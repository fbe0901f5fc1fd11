"""Delivery under load and the ways a client ends: nothing lost, nothing
reordered, every close returns, no event after it."""

from __future__ import annotations

import asyncio
import signal
import subprocess
import sys
import textwrap
import threading
import time
import unittest

from sdk4200 import Alarm, Client, ClientClosed, LinkDown, LinkUp, MachineStatus
from support import WAIT_S, Simulator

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
        async def consume(client: Client, closes: bool) -> int:
            count = 0
            async for event in client.aevents():
                count += 1
                if closes and isinstance(event, Alarm):
                    client.close()
            return count

        async def run(client: Client) -> list:
            return await asyncio.wait_for(
                asyncio.gather(consume(client, True), consume(client, False)), WAIT_S
            )

        with Simulator("--alarm-interval", "20") as sim:
            client = Client()
            client.connect("127.0.0.1", sim.port)
            counts = asyncio.run(run(client))
            self.assertTrue(client.closed)
            self.assertGreater(sum(counts), 0)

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


if __name__ == "__main__":
    unittest.main()

"""Several clients in one process, each with its own link; why a link ended
or a connect failed."""

from __future__ import annotations

import socket
import threading
import time
import unittest
from typing import List

from peer import MACHINE_LIST, Peer, alarm_packet
from sdk4200 import Alarm, Client, ConnectError, ConnectFailed, LinkDown, LinkUp
from support import WAIT_S, next_of

ALARMS = 200


def zones(client: Client, count: int) -> List[tuple]:
    """(area, zone) of the next count alarms."""
    return [(a.partcode, a.guardcode) for a in (next_of(client, Alarm) for _ in range(count))]


def connected(test: unittest.TestCase, peer: Peer, **options: object) -> Client:
    client = Client(**options)  # type: ignore[arg-type]
    test.addCleanup(client.close)
    client.connect("127.0.0.1", peer.port)
    test.assertIsInstance(client.next_event(WAIT_S), LinkUp)
    return client


class SeveralClientsTest(unittest.TestCase):
    def test_each_client_gets_its_own_platform_s_alarms_and_closing_one_leaves_the_other(self) -> None:
        with Peer() as peer_a, Peer() as peer_b:
            a = connected(self, peer_a, name="site-a")
            b = connected(self, peer_b, name="site-b")
            link_a, link_b = peer_a.connection(), peer_b.connection()
            # Interleaved, each platform numbering its own alarms in its own area.
            for zone in range(ALARMS):
                link_a.send(alarm_packet(1, zone % 256))
                link_b.send(alarm_packet(2, zone % 256))
            expected = [(1, z % 256) for z in range(ALARMS)]
            self.assertEqual(zones(a, ALARMS), expected)
            self.assertEqual(zones(b, ALARMS), [(2, z % 256) for z in range(ALARMS)])
            a.close()
            self.assertTrue(link_a.ended.wait(WAIT_S), "closing a did not end its link")
            self.assertFalse(link_b.ended.is_set(), "closing a ended b's link")
            self.assertTrue(b.connected)
            link_b.send(alarm_packet(2, 7))
            self.assertEqual(zones(b, 1), [(2, 7)])
            b.machine_list()
            link_b.expect(MACHINE_LIST)

    def test_clients_opened_and_closed_leave_no_thread_and_no_link_behind(self) -> None:
        with Peer() as peer:
            before = threading.active_count()
            for number in range(20):
                client = Client()
                client.connect("127.0.0.1", peer.port)
                client.close()
                self.assertTrue(peer.connection(number).ended.wait(WAIT_S), "link %d left open" % number)
            # A connect's own thread may still be on its way out.
            deadline = time.monotonic() + WAIT_S
            while threading.active_count() > before and time.monotonic() < deadline:
                time.sleep(0.01)
            self.assertEqual(threading.active_count(), before, [t.name for t in threading.enumerate()])


class ReasonsTest(unittest.TestCase):
    def test_a_link_down_says_who_ended_it(self) -> None:
        with Peer() as peer:
            client = connected(self, peer)
            peer.connection().close()
            by_platform = next_of(client, LinkDown)
            self.assertNotIn(by_platform.reason, ("", "disconnect"))
            client.connect("127.0.0.1", peer.port)
            client.disconnect()
            self.assertEqual(next_of(client, LinkDown).reason, "disconnect")
            self.assertFalse(client.connected)

    def test_a_failed_connect_says_why(self) -> None:
        with socket.socket() as unused:
            unused.bind(("127.0.0.1", 0))
            port = unused.getsockname()[1]
        with Peer() as peer:
            client = Client()
            self.addCleanup(client.close)
            # The library's own words and codes (sdk4200_strerror).
            for target, reason, result in [
                (port, "connection refused", -6),
                (peer.port, None, 0),
                (peer.port, "already connected", -4),
            ]:
                with self.subTest(port=target, reason=reason):
                    if reason is None:
                        client.connect("127.0.0.1", target)
                        continue
                    with self.assertRaises(ConnectError) as caught:
                        client.connect("127.0.0.1", target, timeout=2)
                    self.assertEqual((caught.exception.reason, caught.exception.result), (reason, result))

    def test_a_reconnect_that_fails_is_an_event_with_its_reason(self) -> None:
        # The library connects again 18 to 21 s after a link went down.
        peer = Peer()
        try:
            client = connected(self, peer, auto_reconnect=True)
            # Listed first: a close that comes before the peer lists the
            # link would leave it open.
            peer.connection()
            peer.close()
            self.assertIsInstance(next_of(client, LinkDown), LinkDown)
            failed = next_of(client, ConnectFailed, timeout=30)
            self.assertIn("refused", failed.reason)
            self.assertFalse(client.connected)
        finally:
            peer.close()


if __name__ == "__main__":
    unittest.main()

"""What a platform or a handler may do wrong: an answer that cannot be
read, an answer with the text of a link message, a handler that raises.
None of it may cost the host an event or its view of the link."""

from __future__ import annotations

import unittest
from typing import List

from peer import AREA_INFO, MACHINE_LIST, Peer, answer_packets
from sdk4200 import Alarm, Client, Event, LinkDown, LinkUp, MachineList, RawMessage
from support import Simulator, next_of

LINK_DOWN = '{"message":"system","status":0,"info":"已经断开管理平台"}'.encode("gbk")
LINK_UP = '{"message":"system","status":1,"info":"已经连接管理平台"}'.encode("gbk")
GOOD_LIST = b'{"message":"machinelist","count":0,"machines":[]}'


class AnswerTextsTest(unittest.TestCase):
    def connected(self, peer: Peer) -> Client:
        client = Client()
        self.addCleanup(client.close)
        client.connect("127.0.0.1", peer.port)
        self.assertIsInstance(client.next_event(5), LinkUp)
        return client

    def test_answers_that_cannot_be_read_become_raw_messages_and_the_taker_goes_on(self) -> None:
        bad = [
            ("nested 100,000 deep", b'{"message":"machinelist","count":1,"machines":' + b"[" * 100000 + b"]" * 100000 + b"}"),
            ("count of another type", b'{"message":"machinelist","count":"three","machines":[]}'),
            ("records that are no records", b'{"message":"areainfo","id":1,"result":1,"areas":[1,2]}'),
        ]
        with Peer() as peer:
            client = self.connected(peer)
            link = peer.connection()
            for _, text in bad:
                link.send(answer_packets(MACHINE_LIST, text))
            link.send(answer_packets(MACHINE_LIST, GOOD_LIST))
            for name, text in bad:
                with self.subTest(case=name):
                    self.assertEqual(next_of(client, Event), RawMessage(text.decode("gbk")))
            self.assertEqual(next_of(client, Event), MachineList(GOOD_LIST.decode(), 0, ()))
            self.assertEqual(client.unreadable, len(bad))

    def test_an_answer_with_a_link_message_text_is_no_link_change(self) -> None:
        with Peer() as peer:
            client = self.connected(peer)
            # No alarm before: the library names every answer as one.
            link = peer.connection()
            for kind, text in [(MACHINE_LIST, LINK_DOWN), (AREA_INFO, LINK_UP)]:
                client.machine_list() if kind == MACHINE_LIST else client.area_info(1)
                link.expect(kind)
                link.send(answer_packets(kind, text))
                self.assertEqual(next_of(client, Event), RawMessage(text.decode("gbk")))
                self.assertTrue(client.connected)
            # The real end still reads as one.
            link.close()
            self.assertIsInstance(next_of(client, Event), LinkDown)
            self.assertFalse(client.connected)


class HandlerErrorsTest(unittest.TestCase):
    def test_a_raising_handler_costs_the_others_nothing_and_is_reported(self) -> None:
        with Simulator("--alarm-interval", "20") as sim:
            failures: List[tuple] = []
            client = Client(on_error=lambda event, error: failures.append((event, error)))
            self.addCleanup(client.close)
            raised: List[Event] = []
            seen: List[Event] = []

            def failing(event: Alarm) -> None:
                raised.append(event)
                raise ValueError("handler fault")

            def counting(event: Alarm) -> None:
                seen.append(event)
                if len(seen) == 5:
                    client.close()

            client.on(Alarm, failing)
            client.on(Alarm, counting)
            client.connect("127.0.0.1", sim.port)
            with self.assertLogs("sdk4200", "ERROR") as logged:
                client.serve(timeout=10)
            self.assertTrue(client.closed, "serve() ended before the close")
            self.assertEqual(seen, raised)
            self.assertEqual(client.handler_errors, 5)
            self.assertEqual([event for event, _ in failures], seen)
            self.assertTrue(all(isinstance(error, ValueError) for _, error in failures))
            self.assertIn("handler fault", "\n".join(logged.output))


if __name__ == "__main__":
    unittest.main()

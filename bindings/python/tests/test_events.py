"""Events and requests against the simulator: what it sent (its data file)
and what it received (its decoded request log) are the oracle."""

from __future__ import annotations

import dataclasses
import gc
import unittest
import weakref
from typing import Callable, List, Optional, Tuple

import sdk4200
from sdk4200 import Alarm, AreaInfo, CidInfo, Client, LinkDown, LinkUp, MachineList, MachineStatus, RequestRefused
from support import Simulator, next_of

CONNECTED = "已经连接管理平台"
DISCONNECTED = "已经断开管理平台"
UNKNOWN_ERROR = "未知错误消息"
ARMED, DISARMED = "布防", "撤防"

Step = Tuple[str, Callable[[Client], int], Optional[str], object]


def alarm(sim: Simulator, machine: int, flag: int, trigger: int, code: str, area: int, guard: int) -> Alarm:
    """The alarm the library reports for an entry of machine, its CID code
    looked up in the simulator's dictionary."""
    m = next(m for m in sim.data["machine"] if m["id"] == str(machine))
    c = next(c for c in sim.data["cid"] if c["code"] == code)
    return Alarm(
        int(m["commtype"]), 1, m["ip"], int(m["port"]), flag, trigger, code, int(c["level"]), c["type"], c["memo"], area, guard
    )


def area(number: int, armed: bool, bypassed: str = "") -> dict:
    return {"area": number, "armed": int(armed), "state": ARMED if armed else DISARMED, "bypassed": bypassed}


def steps(sim: Simulator) -> List[Step]:
    """Requests in turn: what the simulator logs on receiving each, and the
    event that answers it."""
    machines = tuple(
        {
            "id": int(m["id"]),
            "ip": m["ip"],
            "port": int(m["port"]),
            "commtype": int(m["commtype"]),
            "model": m["model"],
            "name": m["name"],
            "status": 1,
            "areas": int(m["areas"]),
            "zones": int(m["zones"]),
        }
        for m in sim.data["machine"]
    )
    return [
        ("machine list", lambda c: c.machine_list(), r"received get_machinelist \(0x0400\)$",
         MachineList("", len(machines), machines)),
        ("place", lambda c: c.place(machine=1, area=2, user=7), r"received operate_place \(0x0305\) words 1 7 0 0 2$",
         alarm(sim, 1, 1, 0, "401", 2, 7)),
        ("bypass", lambda c: c.bypass(machine=1, zone=3, on=True), r"received operate_bypass \(0x0308\) words 1 0 3 0 1$",
         alarm(sim, 1, 0, 1, "570", 1, 3)),
        ("area info", lambda c: c.area_info(1), r"received get_machine_areainfo \(0x0401\) machine 1$",
         AreaInfo("", 1, 1, (area(1, False, "3"), area(2, True)))),
        ("restore", lambda c: c.bypass(1, 3, False), r"received operate_bypass \(0x0308\) words 1 0 3 0 0$",
         alarm(sim, 1, 0, 0, "570", 1, 3)),
        ("remove", lambda c: c.remove(1, 2, 7), r"received operate_remove \(0x0306\) words 1 7 0 0 2$",
         alarm(sim, 1, 1, 1, "401", 2, 7)),
        ("place gx204", lambda c: c.place_gx204(machine=3, area=2, user=4),
         r"received operate_place_gx204 \(0x0307\) words 3 2 0 4 0$", alarm(sim, 3, 1, 0, "401", 2, 4)),
        ("bypass gx204", lambda c: c.bypass_gx204(machine=3, area=1, zone=2, on=True),
         r"received operate_bypass_gx204 \(0x0309\) words 3 1 2 1 0$", alarm(sim, 3, 0, 1, "570", 1, 2)),
        ("unknown machine", lambda c: c.place(99, 1, 1), r"refused: no machine 99", RequestRefused(UNKNOWN_ERROR)),
        ("gx204 request to another model", lambda c: c.place_gx204(1, 1, 1), r"refused: machine 1 is not a gx204",
         RequestRefused(UNKNOWN_ERROR)),
        ("area info of an unknown machine", lambda c: c.area_info(9),
         r"received get_machine_areainfo \(0x0401\) machine 9$", AreaInfo("", 9, 0, ())),
    ]


def without_text(event: object) -> object:
    """An answer without its raw text, which differs between the forms."""
    if isinstance(event, (MachineList, AreaInfo)):
        return dataclasses.replace(event, text="")
    return event


class EventsTest(unittest.TestCase):
    def session(self, form: str) -> list:
        """One whole session in form; returns every event, in order."""
        seen = []
        with Simulator() as sim, Client(form=form) as client:
            client.connect("127.0.0.1", sim.port)
            first = client.next_event(5)
            self.assertEqual(first, LinkUp(CONNECTED))
            seen.append(first)
            for m in sim.data["machine"]:
                status = next_of(client, MachineStatus)
                self.assertEqual(status, MachineStatus(int(m["commtype"]), 1, m["ip"], int(m["port"]), 1))
                seen.append(status)
            # The dictionary comes before the statuses on the link.
            expected = sorted(
                (CidInfo(c["code"], int(c["level"]), c["type"], c["memo"]) for c in sim.data["cid"]),
                key=lambda c: c.cidcode,
            )
            self.assertEqual(list(client.cid_dictionary()), expected)
            for name, request, logged, answer in steps(sim):
                with self.subTest(form=form, step=name):
                    request_id = request(client)
                    if logged:
                        sim.log.expect(logged)
                    event = next_of(client, type(answer))
                    self.assertEqual(without_text(event), answer)
                    if isinstance(event, (MachineList, AreaInfo, RequestRefused)):
                        # An answer and a refusal name the request they belong to.
                        self.assertGreater(request_id, 0)
                        self.assertEqual(event.request_id, request_id)
                    if isinstance(event, (MachineList, AreaInfo)):
                        self.assertTrue(event.text.startswith("{" if form == "json" else "<?xml"), event.text)
                    seen.append(event)
            client.disconnect()
            self.assertEqual(next_of(client, LinkDown), LinkDown(DISCONNECTED, "disconnect"))
        return seen

    def test_events_of_every_kind_equal_what_the_simulator_sent_in_both_forms(self) -> None:
        in_json = [without_text(e) for e in self.session("json")]
        in_xml = [without_text(e) for e in self.session("xml")]
        self.assertEqual(in_json, in_xml)

    def test_changing_the_form_mid_session_changes_the_answers_not_the_events(self) -> None:
        with Simulator() as sim, Client() as client:
            client.connect("127.0.0.1", sim.port)
            answers = []
            for form in ("xml", "json"):
                client.set_form(form)
                self.assertEqual(client.form, form)
                sim.log.expect(r"received set_export_type \(0x0500\) form %d" % (2 if form == "xml" else 1))
                client.place(1, 1, 5)
                self.assertEqual(next_of(client, Alarm), alarm(sim, 1, 1, 0, "401", 1, 5))
                client.machine_list()
                answers.append(next_of(client, MachineList))
            self.assertTrue(answers[0].text.startswith("<?xml"))
            self.assertTrue(answers[1].text.startswith("{"))
            self.assertEqual(without_text(answers[0]), without_text(answers[1]))

    def test_alarms_on_their_own_carry_the_dictionary_texts(self) -> None:
        with Simulator("--alarm-interval", "20") as sim, Client() as client:
            client.connect("127.0.0.1", sim.port)
            cids = {c["code"]: c for c in sim.data["cid"]}
            for _ in range(10):
                event = next_of(client, Alarm)
                c = cids[event.cidcode]
                self.assertEqual((event.cidlevel, event.cidtype, event.cidmemo), (int(c["level"]), c["type"], c["memo"]))


class RequestErrorsTest(unittest.TestCase):
    def test_requests_with_the_link_down_raise_not_connected(self) -> None:
        with Client() as client:
            for name, request in [
                ("place", lambda: client.place(1, 1, 1)),
                ("remove", lambda: client.remove(1, 1, 1)),
                ("bypass", lambda: client.bypass(1, 1, True)),
                ("place_gx204", lambda: client.place_gx204(1, 1, 1)),
                ("bypass_gx204", lambda: client.bypass_gx204(1, 1, 1, False)),
                ("machine_list", client.machine_list),
                ("area_info", lambda: client.area_info(1)),
                ("cid_dictionary", client.cid_dictionary),
            ]:
                with self.subTest(request=name):
                    self.assertRaises(sdk4200.NotConnected, request)

    def test_bad_arguments_raise_before_anything_is_sent(self) -> None:
        with Client() as client:
            for name, request, error in [
                ("word above 32 bits", lambda: client.place(2**31, 1, 1), ValueError),
                ("word below 32 bits", lambda: client.remove(1, -(2**31) - 1, 1), ValueError),
                ("text for a number", lambda: client.bypass("1", 1, True), TypeError),  # type: ignore[arg-type]
                ("float for a number", lambda: client.area_info(1.0), TypeError),  # type: ignore[arg-type]
                ("unknown form", lambda: client.set_form("yaml"), ValueError),
                ("port out of range", lambda: client.connect("127.0.0.1", 70000), ValueError),
            ]:
                with self.subTest(case=name):
                    self.assertRaises(error, request)
            self.assertEqual(client.form, "json")

    def test_a_refused_connect_names_host_and_port(self) -> None:
        with Simulator() as sim:
            port = sim.port
        with Client() as client:
            with self.assertRaises(sdk4200.ConnectError) as caught:
                client.connect("127.0.0.1", port, timeout=1)
            self.assertEqual((caught.exception.host, caught.exception.port), ("127.0.0.1", port))
            self.assertIsNone(client.next_event(0.2))

    def test_a_name_is_resolved_to_its_ipv4_address(self) -> None:
        with Simulator() as sim, Client() as client:
            client.connect("localhost", sim.port)
            self.assertEqual(client.next_event(5), LinkUp(CONNECTED))


class ClosedClientTest(unittest.TestCase):
    def test_a_closed_client_raises_client_closed_and_ends_its_iterators(self) -> None:
        client = Client()
        client.close()
        client.close()
        for name, request in [
            ("connect", lambda: client.connect("127.0.0.1", 1)),
            ("place", lambda: client.place(1, 1, 1)),
            ("machine_list", client.machine_list),
            ("cid_dictionary", client.cid_dictionary),
            ("next_event", lambda: client.next_event(1)),
        ]:
            with self.subTest(request=name):
                self.assertRaises(sdk4200.ClientClosed, request)
        self.assertEqual(list(client.events()), [])

    def test_a_message_the_package_cannot_take_is_counted_not_hidden(self) -> None:
        def out_of_memory(data: bytes) -> None:
            raise MemoryError

        with Simulator() as sim, Client() as client:
            client._backend._put = out_of_memory
            client.connect("127.0.0.1", sim.port)  # its LinkUp is delivered before it returns
            self.assertGreaterEqual(client.lost, 1)

    def test_a_closed_client_leaves_its_queued_messages_to_the_collector(self) -> None:
        with Simulator() as sim:
            client = Client()
            try:
                client.connect("127.0.0.1", sim.port)
            finally:
                client.close()
            queue = weakref.ref(client._queue)
            del client
            gc.collect()
            self.assertIsNone(queue())


if __name__ == "__main__":
    unittest.main()

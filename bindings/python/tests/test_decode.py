"""Texts the simulator does not send: whatever arrives becomes an event,
and a text that is not a known message is kept whole, never dropped."""

from __future__ import annotations

import unittest

from sdk4200 import Alarm, AreaInfo, MachineList, RawMessage, decode

ALARM = (
    '{"message":"alarm","commtype":1,"connect":1,"ip":"10.0.0.1","port":1,"eventflag":0,"eventtriger":1,'
    '"cidcode":"130","cidlevel":2,"cidtype":"盗警","cidmemo":"盗窃报警","partcode":1,"guardcode":2}'
)


class DecodeTest(unittest.TestCase):
    def test_texts_that_are_no_known_message_are_kept_whole(self) -> None:
        for name, text in [
            ("neither JSON nor XML", b"hello"),
            ("empty", b""),
            ("cut short", ALARM.encode("gbk")[:60]),
            ("unknown kind", b'{"message":"weather","sky":"blue"}'),
            ("a field missing", ALARM.replace(',"guardcode":2', "").encode("gbk")),
            ("a JSON list", b"[1,2]"),
            ("XML cut short", b"<Response><message>alarm</message>"),
            ("system with an unknown status", b'{"message":"system","status":7,"info":"x"}'),
        ]:
            with self.subTest(case=name):
                self.assertEqual(decode(text), RawMessage(text.decode("gbk")))

    def test_an_alarm_with_an_extra_field_still_decodes(self) -> None:
        event = decode(ALARM.replace("}", ',"extra":5}').encode("gbk"))
        self.assertIsInstance(event, Alarm)
        self.assertEqual((event.cidmemo, event.guardcode), ("盗窃报警", 2))

    def test_bytes_that_are_not_gbk_are_replaced_not_fatal(self) -> None:
        event = decode(ALARM.replace("盗窃报警", "盗").encode("gbk").replace("盗".encode("gbk"), b"\xff\xff"))
        self.assertIsInstance(event, Alarm)
        self.assertIn("\ufffd", event.cidmemo)

    def test_an_answer_keeps_its_text_nul_bytes_included(self) -> None:
        text = '{"message":"machinelist","count":1,"machines":[{"id":1,"name":"a\x00b"}]}'
        event = decode(text.encode("gbk"))
        self.assertEqual(event, MachineList(text, 1, ({"id": 1, "name": "a\x00b"},)))

    def test_answer_records_in_xml_equal_those_in_json(self) -> None:
        json_text = '{"message":"areainfo","id":3,"result":1,"areas":[{"area":1,"armed":1,"state":"布防","bypassed":"4"}]}'
        xml_text = (
            '<?xml version="1.0" encoding="utf-8"?><Response><message>areainfo</message><id>3</id><result>1</result>'
            "<area><area>1</area><armed>1</armed><state>布防</state><bypassed>4</bypassed></area></Response>"
        )
        in_json, in_xml = decode(json_text.encode("gbk")), decode(xml_text.encode("gbk"))
        self.assertIsInstance(in_json, AreaInfo)
        self.assertEqual((in_json.machine, in_json.result, in_json.areas), (in_xml.machine, in_xml.result, in_xml.areas))
        self.assertEqual(in_json.areas, ({"area": 1, "armed": 1, "state": "布防", "bypassed": "4"},))


if __name__ == "__main__":
    unittest.main()

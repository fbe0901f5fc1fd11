"""The library's messages as typed, immutable events.

Every text is decoded from GBK here, once, and parsed with the standard
JSON or XML parser; a JSON message and its XML twin give equal events.
A text that is neither, of a kind this package does not know, or whose
values are not of the types the event declares, becomes a RawMessage
holding the text, so nothing the library delivers is lost and no event
carries a value of another type than it says.
"""

from __future__ import annotations

import json
import xml.etree.ElementTree as ElementTree
from dataclasses import dataclass, field
from dataclasses import fields as dataclass_fields
from typing import Any, Callable, Dict, Tuple, Union

# Keys whose values are numbers in the JSON form. XML carries only text,
# so these are turned into int there; every other value stays a str.
_NUMBER_KEYS = frozenset(
    (
        "status commtype connect port eventflag eventtriger cidlevel partcode guardcode "
        "count id areas zones result area armed"
    ).split()
)

Record = Dict[str, Union[int, str]]


@dataclass(frozen=True)
class Event:
    """Base of every event."""


@dataclass(frozen=True)
class LinkUp(Event):
    """The link to the platform is up (after connect or a reconnect)."""

    info: str


@dataclass(frozen=True)
class LinkDown(Event):
    """The link has ended: closed by either side, failed, or silent too long.
    reason says which, in the library's words ("disconnect", "closed by the
    platform", "silence limit", ...)."""

    info: str
    reason: str = ""


@dataclass(frozen=True)
class ConnectFailed(Event):
    """A connect the library made on its own (auto_reconnect) failed;
    reason says why ("refused", "timed out", ...). The library tries again
    later."""

    reason: str


@dataclass(frozen=True)
class RequestRefused(Event):
    """The platform sent back an operate request it could not carry out.
    request_id is the id the request's method returned (0 when not known);
    it takes no part in comparisons."""

    info: str
    request_id: int = field(default=0, compare=False)


@dataclass(frozen=True)
class Alarm(Event):
    """One alarm entry, its CID code looked up in the platform's dictionary
    (an unknown code has level 0 and empty type and memo)."""

    commtype: int
    connect: int
    ip: str
    port: int
    eventflag: int
    eventtriger: int
    cidcode: str
    cidlevel: int
    cidtype: str
    cidmemo: str
    partcode: int  # the area
    guardcode: int  # the zone, or the user of an arm or disarm


@dataclass(frozen=True)
class MachineStatus(Event):
    """An alarm machine's status as the platform reports it."""

    commtype: int
    connect: int
    ip: str
    port: int
    status: int


@dataclass(frozen=True)
class CidInfo(Event):
    """One entry of the CID dictionary."""

    cidcode: str
    cidlevel: int
    cidtype: str
    cidmemo: str


@dataclass(frozen=True)
class MachineList(Event):
    """The platform's machine list. text is the answer as the platform wrote
    it; count and machines are what could be parsed from it (None and ()
    when it is neither JSON nor XML)."""

    text: str
    count: Union[int, None]
    machines: Tuple[Record, ...]
    # The id machine_list() returned (0 when not known); no part in comparisons.
    request_id: int = field(default=0, compare=False)


@dataclass(frozen=True)
class AreaInfo(Event):
    """The platform's answer about one machine's areas; like MachineList."""

    text: str
    machine: Union[int, None]
    result: Union[int, None]
    areas: Tuple[Record, ...]
    # The id area_info() returned (0 when not known); no part in comparisons.
    request_id: int = field(default=0, compare=False)


@dataclass(frozen=True)
class RawMessage(Event):
    """A text that is not a message this package knows, kept whole."""

    text: str


def _xml_value(key: str, text: Union[str, None]) -> Union[int, str]:
    value = text or ""
    if key in _NUMBER_KEYS:
        try:
            return int(value)
        except ValueError:
            return value
    return value


def _parse_xml(text: str) -> Dict[str, Any]:
    """<Response><k>v</k>...<rec><k>v</k></rec>...</Response> as a dict;
    records (elements with children) are collected in lists under their tag."""
    root = ElementTree.fromstring(text)
    fields: Dict[str, Any] = {}
    for child in root:
        if len(child):
            record = {item.tag: _xml_value(item.tag, item.text) for item in child}
            fields.setdefault(child.tag, []).append(record)
        else:
            fields[child.tag] = _xml_value(child.tag, child.text)
    return fields


# One decoder for every text: json.loads with an option builds a new one
# per call. Not strict: platform texts may carry control characters.
_json = json.JSONDecoder(strict=False)


def _parse(text: str) -> Dict[str, Any]:
    if text.startswith("{"):
        fields = _json.decode(text)
        if not isinstance(fields, dict):
            raise ValueError("not an object")
        return fields
    if text.startswith("<"):
        return _parse_xml(text)
    raise ValueError("neither JSON nor XML")


def _check(f: Dict[str, Any], types: Tuple[Tuple[str, type], ...]) -> None:
    """Raises TypeError unless every key in types holds a value of exactly
    its type (so True is no int)."""
    for key, kind in types:
        if type(f[key]) is not kind:
            raise TypeError("%s is not %s" % (key, kind.__name__))


def _types(cls: type) -> Tuple[Tuple[str, type], ...]:
    hints = {"int": int, "str": str}
    return tuple((f.name, hints[str(f.type)]) for f in dataclass_fields(cls))


_SYSTEM_TYPES = (("status", int), ("info", str))


def _system(f: Dict[str, Any]) -> Event:
    _check(f, _SYSTEM_TYPES)
    kind: Callable[[str], Event] = {1: LinkUp, 0: LinkDown, -1: RequestRefused}[f["status"]]
    return kind(f["info"])


_ALARM_KEYS = frozenset(["message"] + list(Alarm.__dataclass_fields__))
_ALARM_TYPES = _types(Alarm)
_new = object.__new__


def _alarm(f: Dict[str, Any]) -> Event:
    if (
        f.keys() == _ALARM_KEYS
        # The alarm's types in one chain, the fields in declaration order:
        # the loop of _check costs as much as the rest of the build.
        and int
        is type(f["commtype"])
        is type(f["connect"])
        is type(f["port"])
        is type(f["eventflag"])
        is type(f["eventtriger"])
        is type(f["cidlevel"])
        is type(f["partcode"])
        is type(f["guardcode"])
        and str
        is type(f["ip"])
        is type(f["cidcode"])
        is type(f["cidtype"])
        is type(f["cidmemo"])
    ):
        # The most frequent event, built from the parsed fields directly:
        # the keys are the fields' names, and a frozen class's __init__
        # costs a call per field.
        alarm = _new(Alarm)
        values = alarm.__dict__
        values.update(f)
        del values["message"]
        return alarm
    _check(f, _ALARM_TYPES)
    return Alarm(*(f[name] for name, _ in _ALARM_TYPES))


_MACHINE_TYPES = _types(MachineStatus)
_CIDINFO_TYPES = _types(CidInfo)


def _machine(f: Dict[str, Any]) -> Event:
    _check(f, _MACHINE_TYPES)
    return MachineStatus(f["commtype"], f["connect"], f["ip"], f["port"], f["status"])


def _cidinfo(f: Dict[str, Any]) -> Event:
    _check(f, _CIDINFO_TYPES)
    return CidInfo(f["cidcode"], f["cidlevel"], f["cidtype"], f["cidmemo"])


_BUILDERS = {"system": _system, "alarm": _alarm, "machine": _machine, "cidinfo": _cidinfo}

# The list of records in each form: "machines":[...] in JSON, one
# <machine> element each in XML.
_ANSWER_LISTS = {"machinelist": ("machines", "machine"), "areainfo": ("areas", "area")}


def _records(fields: Dict[str, Any], kind: str) -> Tuple[Record, ...]:
    json_key, xml_tag = _ANSWER_LISTS[kind]
    records = fields.get(json_key, fields.get(xml_tag, []))
    if type(records) is not list or not all(type(r) is dict for r in records):
        raise TypeError("%s is not a list of records" % json_key)
    return tuple(dict(r) for r in records)


def _number(fields: Dict[str, Any], key: str) -> Union[int, None]:
    value = fields.get(key)
    if value is not None and type(value) is not int:
        raise TypeError("%s is not an int" % key)
    return value


def _answer(text: str, fields: Dict[str, Any], kind: str, request_id: int = 0) -> Event:
    if kind == "machinelist":
        return MachineList(text, _number(fields, "count"), _records(fields, kind), request_id)
    return AreaInfo(text, _number(fields, "id"), _number(fields, "result"), _records(fields, kind), request_id)


def decode_text(text: str) -> Event:
    """The event of one message text (already decoded to str)."""
    try:
        fields = _parse(text)
        kind = fields.get("message")
        builder = _BUILDERS.get(kind)  # type: ignore[arg-type]
        if builder is not None:
            return builder(fields)
        if kind in _ANSWER_LISTS:
            return _answer(text, fields, kind)
    except Exception:
        # Whatever the text holds, from a missing key to nesting deep
        # enough for a RecursionError: it is kept whole, and the taker goes on.
        pass
    return RawMessage(text)


def decode_answer(text: str, request_id: int) -> Event:
    """The event of a text the library names a platform answer: a
    MachineList or an AreaInfo, whatever else it looks like a RawMessage."""
    try:
        fields = _parse(text)
        kind = fields.get("message")
        if kind in _ANSWER_LISTS:
            return _answer(text, fields, kind, request_id)
    except Exception:
        pass
    return RawMessage(text)


def decode(data: bytes) -> Event:
    """The event of one message as the library delivered it, in GBK."""
    return decode_text(data.decode("gbk", errors="replace"))

"""The library's messages as typed, immutable events.

Every text is decoded from GBK here, once, and parsed with the standard
JSON or XML parser; a JSON message and its XML twin give equal events.
A text that is neither, or of a kind this package does not know, becomes a
RawMessage holding the text, so nothing the library delivers is lost.
"""

from __future__ import annotations

import json
import xml.etree.ElementTree as ElementTree
from dataclasses import dataclass
from typing import Any, Dict, Tuple, Union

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
    """The link has ended: closed by either side, failed, or silent too long."""

    info: str


@dataclass(frozen=True)
class RequestRefused(Event):
    """The platform sent back an operate request it could not carry out."""

    info: str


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


@dataclass(frozen=True)
class AreaInfo(Event):
    """The platform's answer about one machine's areas; like MachineList."""

    text: str
    machine: Union[int, None]
    result: Union[int, None]
    areas: Tuple[Record, ...]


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


def _system(f: Dict[str, Any]) -> Event:
    kind = {1: LinkUp, 0: LinkDown, -1: RequestRefused}[int(f["status"])]
    return kind(f["info"])


_ALARM_KEYS = frozenset(["message"] + list(Alarm.__dataclass_fields__))
_new = object.__new__


def _alarm(f: Dict[str, Any]) -> Event:
    if f.keys() == _ALARM_KEYS:
        # The most frequent event, built from the parsed fields directly:
        # the keys are the fields' names, and a frozen class's __init__
        # costs a call per field.
        alarm = _new(Alarm)
        values = alarm.__dict__
        values.update(f)
        del values["message"]
        return alarm
    return Alarm(
        f["commtype"],
        f["connect"],
        f["ip"],
        f["port"],
        f["eventflag"],
        f["eventtriger"],
        f["cidcode"],
        f["cidlevel"],
        f["cidtype"],
        f["cidmemo"],
        f["partcode"],
        f["guardcode"],
    )


def _machine(f: Dict[str, Any]) -> Event:
    return MachineStatus(f["commtype"], f["connect"], f["ip"], f["port"], f["status"])


def _cidinfo(f: Dict[str, Any]) -> Event:
    return CidInfo(f["cidcode"], f["cidlevel"], f["cidtype"], f["cidmemo"])


_BUILDERS = {"system": _system, "alarm": _alarm, "machine": _machine, "cidinfo": _cidinfo}

# The list of records in each form: "machines":[...] in JSON, one
# <machine> element each in XML.
_ANSWER_LISTS = {"machinelist": ("machines", "machine"), "areainfo": ("areas", "area")}


def _records(fields: Dict[str, Any], kind: str) -> Tuple[Record, ...]:
    json_key, xml_tag = _ANSWER_LISTS[kind]
    records = fields.get(json_key, fields.get(xml_tag, ()))
    return tuple(dict(r) for r in records if isinstance(r, dict))


def _answer(text: str, fields: Dict[str, Any], kind: str) -> Event:
    if kind == "machinelist":
        return MachineList(text, fields.get("count"), _records(fields, kind))
    return AreaInfo(text, fields.get("id"), fields.get("result"), _records(fields, kind))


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
    except (ValueError, KeyError, TypeError, ElementTree.ParseError):
        pass
    return RawMessage(text)


def decode(data: bytes) -> Event:
    """The event of one message as the library delivered it, in GBK."""
    return decode_text(data.decode("gbk", errors="replace"))

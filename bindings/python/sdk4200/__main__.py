"""python3 -m sdk4200 monitor HOST PORT: the platform's events as JSON lines."""

from __future__ import annotations

import argparse
import dataclasses
import json
import os
import signal
import sys
import threading
from typing import List, Optional

from . import Client, ClientClosed, ConnectError, Event, LinkDown, SdkError


def event_line(event: Event) -> str:
    """One event as a JSON object: its kind under "event", then its fields."""
    fields = {"event": type(event).__name__}
    fields.update(dataclasses.asdict(event))
    return json.dumps(fields, ensure_ascii=False)


def monitor(args: argparse.Namespace) -> int:
    with Client(auto_reconnect=args.reconnect, form=args.form) as client:
        # Ctrl-C and SIGTERM close the client; the loop below then ends.
        for number in (signal.SIGINT, signal.SIGTERM):
            signal.signal(number, lambda *_: client.close())
        if args.seconds is not None:
            timer = threading.Timer(args.seconds, client.close)
            timer.daemon = True
            timer.start()
        try:
            client.connect(args.host, args.port, timeout=args.timeout)
        except ConnectError as error:
            print("sdk4200 monitor: %s" % error, file=sys.stderr)
            return 1
        except ClientClosed:  # stopped while it connected
            return 0
        for event in client.events():
            print(event_line(event), flush=True)
            if isinstance(event, LinkDown) and not args.reconnect and not client.closed:
                return 2
    return 0


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(prog="python3 -m sdk4200")
    commands = parser.add_subparsers(dest="command", required=True)
    watch = commands.add_parser("monitor", help="print the platform's events as JSON lines")
    watch.add_argument("host")
    watch.add_argument("port", type=int)
    watch.add_argument("--form", choices=("json", "xml"), default="json", help="the library's message form")
    watch.add_argument("--timeout", type=float, default=3, help="connect time-out in seconds")
    watch.add_argument("--seconds", type=float, help="stop after this many seconds")
    watch.add_argument("--reconnect", action="store_true", help="connect again when the link is lost")
    args = parser.parse_args(argv)
    try:
        return monitor(args)
    except SdkError as error:
        print("sdk4200 monitor: %s" % error, file=sys.stderr)
        return 1
    except BrokenPipeError:
        # The reader has gone (| head): stop quietly, also at exit's flush.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 0


if __name__ == "__main__":
    sys.exit(main())

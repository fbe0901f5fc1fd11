#!/usr/bin/env python3
"""Prints the platform's alarms for a while, with the package.

    alarms.py HOST PORT [SECONDS]

Exit status 0 when at least one alarm arrived.
"""
import sys
import threading

from sdk4200 import Alarm, Client, LinkDown

host, port = sys.argv[1], int(sys.argv[2])
seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 5

alarms = 0
with Client() as client:
    client.connect(host, port)
    # Ends the loop below after a while, from another thread.
    timer = threading.Timer(seconds, client.close)
    timer.daemon = True
    timer.start()
    for event in client.events():
        if isinstance(event, Alarm):
            alarms += 1
            print("%s:%d %s %s (%s) area %d zone %d"
                  % (event.ip, event.port, event.cidcode, event.cidmemo, event.cidtype, event.partcode,
                     event.guardcode), flush=True)
        elif isinstance(event, LinkDown):
            print("link down:", event.info)
            break

print("alarms.py: %d alarms" % alarms)
sys.exit(0 if alarms else 1)

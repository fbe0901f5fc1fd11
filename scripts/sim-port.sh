#!/bin/sh
# Usage: scripts/sim-port.sh FILE
# Prints the port that an sdk4200-sim started with --port 0 names on the
# first line of its output, which goes to FILE. Waits up to 5 s for it (the
# file may not exist yet); fails when it does not come.
tries=0
while [ $tries -lt 50 ]; do
  port=$(sed -n 's/^sdk4200-sim listening on 127\.0\.0\.1:\([0-9][0-9]*\)$/\1/p' "$1" 2>/dev/null || true)
  if [ -n "$port" ]; then
    echo "$port"
    exit 0
  fi
  tries=$((tries + 1))
  sleep 0.1
done
echo "the simulator did not start" >&2
exit 1

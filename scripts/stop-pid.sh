#!/bin/sh
# Usage: scripts/stop-pid.sh PID
# Ends a background helper process. A signal that reaches the shell's child
# before it has started the program can be lost, so ask again for up to 5 s
# and then insist, rather than leave it running or wait for ever.
pid=$1
n=0
while kill "$pid" 2>/dev/null && [ $n -lt 50 ]; do
  n=$((n + 1))
  sleep 0.1
done
kill -9 "$pid" 2>/dev/null || true

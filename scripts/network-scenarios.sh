#!/bin/sh
# Usage: scripts/network-scenarios.sh [BUILD] [SCENARIO...]
# The long forms of the network scenarios (tests/network/scenarios.py
# --full): a 30 s partition, a half-open link, one-way paths, 20 random
# flaps of 2-25 s, two minutes each of a clean path, 5 % and 30 % loss and a
# 200 ms delay with jitter at 200 alarms/s. Prints each scenario's figures
# (docs/reliability-network.md quotes them) and fails like the short stage.
# Needs root; builds BUILD (default build-network, a release build) first.
# NET_SEED=N replays the flaps of an earlier run.
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
build=${1:-$root/build-network}
[ $# -gt 0 ] && shift
if [ "$(id -u)" != 0 ]; then
  echo "the network scenarios need root (network namespaces)" >&2
  exit 1
fi
scripts/ensure-packages.sh cmake ninja-build g++ python3 iproute2 nftables vde2
if ! why=$(python3 tests/network/netlab.py --check); then
  echo "no network namespaces here: $why" >&2
  exit 1
fi
cmake -S "$root" -B "$build" -G Ninja -DSDK_WERROR=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target SDK4200Client sdk4200-sim sdk4200-monitor
exec python3 tests/network/scenarios.py --build "$build" --full "$@"

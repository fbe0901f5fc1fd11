#!/bin/sh
# Usage: scripts/network-bridge-scenarios.sh [BUILD] [--only broker,restart,platform]
# The long forms of the bridge's network scenarios (tests/network/stage_bridge.py
# --full): the broker cut off from the bridge for 60 s at 100 alarms/s (with
# the default keepalive of 30 s), the same with the broker restarted during
# the cut, and the platform cut off for 30 s. Prints each scenario's figures
# (docs/reliability-network.md quotes them) and fails like the short stage.
# Needs root; builds BUILD (default build-network, a release build) first.
set -eu
cd "$(dirname "$0")/.."
build=${1:-$(pwd)/build-network}
[ $# -gt 0 ] && shift
if [ "$(id -u)" != 0 ]; then
  echo "the network scenarios need root (network namespaces)" >&2
  exit 1
fi
scripts/ensure-packages.sh python3 iproute2 nftables vde2
exec python3 tests/network/stage_bridge.py --build "$build" --work "$build/network-bridge" --full "$@"

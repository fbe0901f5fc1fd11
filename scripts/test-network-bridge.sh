#!/bin/sh
# The bridge over a real network: the simulator, the bridge and a Mosquitto
# broker each in a network namespace of its own, their links cut and
# healed (tests/network/bridge_scenarios.py). The short form is part of the
# network stage; `--full` runs the long form and prints its figures.
# Needs root (namespaces, nftables); says it is skipped otherwise.
# Usage: scripts/test-network-bridge.sh [--full]
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
out=${SDK_TEST_OUT:-$root/build-test}
build=${SDK_RELEASE_BUILD:-$out/bridge-build}

if [ "$(id -u)" != 0 ]; then
  echo "bridge network scenarios skipped: not root (they need network namespaces)"
  exit 0
fi
scripts/ensure-packages.sh nftables iproute2 vde2
scripts/build-bridge.sh "$build"
python3 tests/network/bridge_scenarios.py "$build" "$out/network-bridge" "$@"
